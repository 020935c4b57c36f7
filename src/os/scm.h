// The system's service manager as the installer sees it: connect, create,
// open, describe, start, query, stop and delete a service; and the
// registration of the event-log source that the service writes to.
//   Windows: the service control manager (OpenSCManagerW, OpenServiceW,
//            CreateServiceW, ChangeServiceConfig2W, StartServiceW,
//            QueryServiceStatusEx, ControlService, DeleteService,
//            CloseServiceHandle); the source is a key of the registry.
//   Linux:   systemd through `systemctl`, run from a fixed path; a service
//            is a unit file <name>.service in the unit directory. syslog
//            takes any source name, so there is nothing to register.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace os {

// What a service is created with. It runs `program` with `args` under the
// system's own account (Windows LocalSystem, Linux root), starts with the
// system, and a failure to start does not stop the system's start.
struct ServiceConfig {
  std::string name;         // the service's name (Linux: the unit <name>.service)
  std::string displayName;  // Windows: the display name; Linux: the unit's Description=
  std::string description;  // Windows: set by SetDescription; Linux: a comment of the unit
  std::string program;      // full path of the program
  std::vector<std::string> args;
};

// An open service. Every call reports the system's error unchanged.
class Service {
 public:
  virtual ~Service() = default;
  // Windows: ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
  // Linux: nothing; Create wrote the description into the unit.
  virtual util::Result<void> SetDescription(std::string_view text) = 0;
  // Starts the service without arguments and returns without waiting for it
  // to run. Windows: StartServiceW. Linux: systemctl start --no-block.
  virtual util::Result<void> Start() = 0;
  // The current state, one of the kService* values of os/service.h.
  // Windows: QueryServiceStatusEx (SC_STATUS_PROCESS_INFO), dwCurrentState.
  // Linux: systemctl show --property=ActiveState --value: active and
  // reloading → running, activating → start pending, deactivating → stop
  // pending, inactive and failed → stopped.
  virtual util::Result<std::uint32_t> QueryState() = 0;
  // Asks the service to stop and returns without waiting.
  // Windows: ControlService with SERVICE_CONTROL_STOP; the first call also
  // takes hold of the service's process, if it runs (QueryServiceStatusEx,
  // OpenProcess with SYNCHRONIZE), for AwaitProcessEnd.
  // Linux: systemctl stop --no-block.
  virtual util::Result<void> Stop() = 0;
  // Once the service reports stopped: waits, at most `limit`, until the
  // process that ran it has ended. Windows: the service control manager
  // reports stopped as soon as the service says so, while its process may
  // still run for a moment and its image file cannot be deleted yet; waits
  // on the process taken by Stop. Linux: nothing to wait for (systemd
  // reports inactive once the unit's processes have ended).
  virtual void AwaitProcessEnd(std::chrono::milliseconds limit) = 0;
  // Removes the service. Windows: DeleteService (it goes once the last
  // handle is closed). Linux: systemctl disable, the unit file removed,
  // systemctl daemon-reload.
  virtual util::Result<void> Delete() = 0;
  // Releases the handle. Windows: CloseServiceHandle. Linux: nothing.
  virtual util::Result<void> Close() = 0;
};

// A connection to the service manager.
// The recovery actions of the Windows service.
inline constexpr std::uint32_t kRestartDelayMs = 5000;
inline constexpr std::uint32_t kLastRestartDelayMs = 60000;
inline constexpr std::uint32_t kFailureResetSeconds = 86400;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Opens the installed service `name`; an error when there is none.
  // Windows: OpenServiceW with SERVICE_ALL_ACCESS. Linux: the unit file
  // must exist ("open service NAME: <unit path>: <system text>").
  virtual util::Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // Creates the service, set to start with the system.
  // Windows: CreateServiceW with SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
  // SERVICE_AUTO_START, SERVICE_ERROR_NORMAL (a failed start is logged),
  // the command line ServiceCommandLine(program, args), no load-order group,
  // tag, dependencies, account or password (LocalSystem); then the recovery
  // actions (ChangeServiceConfig2W): restart after kRestartDelayMs, again
  // after kRestartDelayMs, then after kLastRestartDelayMs, the count reset
  // after kFailureResetSeconds without failure, and a stop with an exit code
  // other than 0 counted as a failure (where the system has that flag). A
  // service whose recovery cannot be set is deleted again and the error
  // returned.
  // Linux: writes the unit file SystemdUnit(config) (refused when one is
  // there already), then systemctl daemon-reload and systemctl enable; when
  // either fails, the unit file is removed again (and systemd reloaded, if
  // it had read it) and the error returned.
  virtual util::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
  // Releases the connection. Windows: CloseServiceHandle. Linux: nothing.
  virtual util::Result<void> Close() = 0;
};

// What installing needs of the service manager, checked before anything
// is changed. Windows: nothing here (connecting tells). Linux: systemd runs
// as the system's service manager (PID 1; the directory /run/systemd/system
// exists, as sd_booted(3) checks it), systemctl is at its fixed path, and
// the unit directory exists. Each error says what is missing and that
// nothing was changed: "install needs systemd as the system's service
// manager (PID 1), and this system was not started with it (no
// /run/systemd/system); nothing was changed".
util::Result<void> CheckServiceManager();

// Windows: OpenSCManagerW with no machine or database name and
// SC_MANAGER_ALL_ACCESS. Linux: nothing is contacted yet; the manager runs
// /usr/bin/systemctl and keeps units in the directory named by
// TOLVANE_UNIT_DIRECTORY (unset or empty: /etc/systemd/system).
util::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// Registers the event-log source `name`.
// Windows: under HKEY_LOCAL_MACHINE, the key
// SYSTEM\CurrentControlSet\Services\EventLog\Application (opened with
// KEY_CREATE_SUB_KEY) gets the subkey `name` (KEY_SET_VALUE) with
// CustomSource = REG_DWORD 1, EventMessageFile = REG_EXPAND_SZ
// "%SystemRoot%\System32\EventCreate.exe", TypesSupported = REG_DWORD 7, in
// this order. A subkey that existed already is left as it is and gives
// "SYSTEM\CurrentControlSet\Services\EventLog\Application\<name> registry
// key already exists". Both keys are closed on every way out, the subkey
// first. Other errors are the system's, unchanged.
// Linux: nothing to register.
util::Result<void> RegisterEventLogSource(std::string_view name);

// Removes the event-log source `name`.
// Windows: RegDeleteKeyW of the subkey `name` of the Application key
// (opened with KEY_SET_VALUE). Linux: nothing.
util::Result<void> RemoveEventLogSource(std::string_view name);

// --- Rules behind both platforms, pure so that both builds test them.

// Windows: DeleteService only marks a service while a handle to it is open
// (the Services console holds one) or its process still runs; until the
// mark is carried out, CreateServiceW of the same name and a second
// DeleteService fail with ERROR_SERVICE_MARKED_FOR_DELETE (1072). True for
// that error; systemd never reports it.
bool MarkedForDeletion(const util::Error& error);

// Windows: the command line of a service, each word quoted by the usual
// command-line rule (util::EscapeArg): "C:\Program Files\x.exe" daemon.
std::string ServiceCommandLine(std::string_view program, const std::vector<std::string>& args);

// Linux: the value of an ExecStart= line: each word in double quotes, with
// backslash, double quote and control characters escaped as C escapes and
// the specifier sign doubled (%%); in the arguments, which systemd expands
// variables in, the dollar sign is doubled too ($$). systemd reads back
// exactly the program's path and the arguments.
std::string SystemdCommandLine(std::string_view program, const std::vector<std::string>& args);

// Linux: the text of the unit file for `config`: a notify service
// (Type=notify) that runs the program as root, wanted by multi-user.target,
// restarted kRestartDelayMs after a failure (Restart=on-failure), stopped
// with KillMode=mixed, and without any sandboxing that the started programs
// would inherit.
std::string SystemdUnit(const ServiceConfig& config);

// Linux: the state (kService*) for a unit's ActiveState; 0 when unknown.
std::uint32_t StateOfActiveState(std::string_view activeState);

}  // namespace os
