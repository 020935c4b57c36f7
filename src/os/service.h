// Service mode as the system's service manager sees it: whether this
// process was started by it, and the dispatcher that runs the service's body
// between a stream of control requests and a stream of statuses.
//   Windows: the service control manager. IsService: the parent process is
//            services.exe in session 0 (NtQueryInformationProcess,
//            NtQuerySystemInformation). The dispatcher:
//            StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW,
//            SetServiceStatus.
//   Linux:   systemd. IsService: started by the service manager (see
//            StartedByServiceManager). The dispatcher speaks the notify
//            protocol over the datagram socket named by NOTIFY_SOCKET, and
//            SIGTERM is the stop request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/handover.h"

namespace os {

// Service states, accepted controls and control codes, with Windows' values.
inline constexpr std::uint32_t kServiceStopped = 1;       // SERVICE_STOPPED
inline constexpr std::uint32_t kServiceStartPending = 2;  // SERVICE_START_PENDING
inline constexpr std::uint32_t kServiceStopPending = 3;   // SERVICE_STOP_PENDING
inline constexpr std::uint32_t kServiceRunning = 4;       // SERVICE_RUNNING
inline constexpr std::uint32_t kAcceptStop = 1;           // SERVICE_ACCEPT_STOP
inline constexpr std::uint32_t kAcceptShutdown = 4;       // SERVICE_ACCEPT_SHUTDOWN
inline constexpr std::uint32_t kControlStop = 1;          // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t kControlInterrogate = 4;   // SERVICE_CONTROL_INTERROGATE
inline constexpr std::uint32_t kControlShutdown = 5;      // SERVICE_CONTROL_SHUTDOWN
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

// A status as the service's body sends it.
struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t acceptedControls = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control request as the body receives it; event type and data are
// passed on as the system gave them.
struct ServiceControl {
  std::uint32_t code = 0;
  std::uint32_t eventType = 0;
  const void* eventData = nullptr;
};

// The body's result: whether `code` is service-specific, and the code.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// The body's two streams. Both are hand-overs without a queue.
class ControlStream {
 public:
  virtual ~ControlStream() = default;
  // The next control request; nullopt when no more will come.
  virtual std::optional<ServiceControl> Receive() = 0;
};

// The control requests that the dispatcher hands over one at a time.
class HandOverControls final : public ControlStream {
 public:
  explicit HandOverControls(util::HandOver<ServiceControl>& handOver) : handOver_(handOver) {}
  std::optional<ServiceControl> Receive() override { return handOver_.Receive(); }

 private:
  util::HandOver<ServiceControl>& handOver_;
};

class StatusStream {
 public:
  virtual ~StatusStream() = default;
  // Returns once the status has been handed to the dispatcher. A failure to
  // report it is the dispatcher's to handle.
  virtual void Send(const ServiceStatus& status) = 0;
};

// Called once, on a thread of its own, with the start arguments.
using ServiceBody =
    std::function<ServiceExit(const std::vector<std::string>& args, ControlStream& requests, StatusStream& statuses)>;

// True when the process was started as a service by the system's service
// manager; an error when that cannot be found out.
util::Result<bool> IsService();

// Runs the dispatcher under the service name `name` and blocks until the
// service has stopped: `body` runs on a thread of its own, every status it
// sends is reported, every control request is passed on to it (Windows
// answers each with NO_ERROR), and once it returns the final stopped status
// carries its exit codes (ServiceExitCodes). An error when the dispatcher
// cannot run: on Windows, for instance, a process that the service control
// manager did not start; on Linux, no usable NOTIFY_SOCKET. On Linux the
// name is not used (the unit names the service) and the body gets no start
// arguments.
util::Result<void> RunServiceDispatcher(std::string_view name, ServiceBody body);

// --- The rules behind both platforms, pure so that both builds test them.

// What the service manager records for an exit: code 0 → (NO_ERROR, 0); a
// non-zero service-specific code → (ERROR_SERVICE_SPECIFIC_ERROR, code);
// any other code → (code, 0). First the Win32 exit code, then the
// service-specific one.
std::pair<std::uint32_t, std::uint32_t> ServiceExitCodes(ServiceExit exit);

// One report to the service manager: a status with the two exit codes.
struct StatusRecord {
  ServiceStatus status;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  bool operator==(const StatusRecord&) const = default;
};

// The status stream of both dispatchers. Each status is reported as it is
// sent, with the exit codes 0 and 0, except a stopped status: that one is
// held back until Finish, which reports the stopped status once, with the
// body's exit codes. A service reports stopped only once that way: the
// manager never takes a stopped status with success codes for a service
// that failed, and nothing is reported after the stopped status, when the
// process may already be ending.
class StatusReports : public StatusStream {
 public:
  explicit StatusReports(std::function<void(const StatusRecord&)> report) : report_(std::move(report)) {}
  void Send(const ServiceStatus& status) override;
  // Reports the final stopped status with the exit codes of `exit`.
  void Finish(ServiceExit exit);

 private:
  std::function<void(const StatusRecord&)> report_;
};

// Linux: the notify message for a record.
//   start pending → "STATUS=start pending"
//   running       → "READY=1\nSTATUS=running"
//   stop pending  → "STOPPING=1\nSTATUS=stop pending"
//   stopped       → "STOPPING=1\nSTATUS=stopped\nEXIT_STATUS=<n>", where n
//                   is the service-specific code under
//                   ERROR_SERVICE_SPECIFIC_ERROR, else the Win32 exit code;
//                   with a non-zero n the status reads
//                   "stopped with exit status <n>"
//   other states  → "STATUS=state <n>"
std::string NotifyMessage(const StatusRecord& record);

// Windows: one entry of the system's process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t sessionId = 0;
  std::string imageName;  // file name only, UTF-8
};

// Windows: the parent (found by its process id in the list) is services.exe,
// compared without regard to ASCII case, and runs in session 0. A parent
// that is not in the list means not a service.
bool ParentIsServiceControlManager(std::uint32_t parentPid, std::span<const ProcessEntry> processes);

// Linux: what tells that systemd started the process.
struct ServiceManagerFacts {
  long parentPid = 0;                       // getppid()
  std::optional<std::string> invocationId;  // INVOCATION_ID, set for every unit systemd starts
  std::optional<std::string> notifySocket;  // NOTIFY_SOCKET, set for units of Type=notify
  std::optional<std::string> managerPid;    // MANAGERPID, set by a user's service manager
};

// Linux: INVOCATION_ID and NOTIFY_SOCKET are set (not empty) and the parent
// is the service manager: the process MANAGERPID names when it is set,
// otherwise process 1. A MANAGERPID that is not a process id means not a
// service.
bool StartedByServiceManager(const ServiceManagerFacts& facts);

}  // namespace os
