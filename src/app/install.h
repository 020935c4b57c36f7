// Installation and removal of the service: the two functions that run with
// administrator rights, registered at start-up under
// "tolvane-runas/windows.doInstall" and "tolvane-runas/windows.doUninstall".
//
// Installing removes any earlier installation, registers the event-log
// source, copies the running executable into InstallDirectory, creates the
// service that runs the copy with the word `daemon`, starts it and waits
// until it runs. Removing stops and deletes the service, deletes
// InstallDirectory and removes the event-log source.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "elevator/callable.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/scm.h"

namespace app {

inline constexpr std::string_view ServiceDisplayName = "Tolvane Runas";
inline constexpr std::string_view ServiceDescription = "Privileged runner for Tolvane.";
// The service's command line is the installed copy and this word.
inline constexpr std::string_view ServiceCommand = "daemon";
// Waiting for the service to run, and for it to stop: at most this many
// polls, with this pause after each one that finds it elsewhere.
inline constexpr int kServicePolls = 10;
inline constexpr std::chrono::milliseconds kServicePollPause{500};
// After the service reports stopped, the longest wait for its process to
// end, so that its image file can be deleted.
inline constexpr std::chrono::milliseconds kProcessEndLimit{5000};

// What install and uninstall work on. The product's is
// ProductInstallSystem(); tests replace pieces of it.
struct InstallSystem {
  // ExecutablePath: the path the running executable was started by. It
  // tells whether the removal runs from the installed copy; it is never
  // what is copied (a user who may write its folder can rename another
  // file over it at any time).
  std::string source;
  // Opens what is copied: the running executable's own file, wherever it
  // lies now (os::File::OpenRunningExecutable).
  std::function<util::Result<os::File>()> openSource = os::File::OpenRunningExecutable;
  std::string directory;      // InstallDirectory
  std::string installedFile;  // the copy: InstallDirectory and the installed file name
  // What the installation needs, checked before anything changes
  // (os::CheckServiceManager); empty: nothing checked.
  std::function<util::Result<void>()> checkReady;
  std::function<util::Result<std::unique_ptr<os::ServiceManager>>()> connect = os::ConnectServiceManager;
  std::function<util::Result<void>(std::string_view)> registerEventSource = os::RegisterEventLogSource;
  std::function<util::Result<void>(std::string_view)> removeEventSource = os::RemoveEventLogSource;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep
  // Takes the running executable out of the directory when the removal
  // runs from the installed copy (os::SetAsideRunningImage); empty: never.
  std::function<util::Result<std::string>(const std::string&)> setAsideRunningImage = os::SetAsideRunningImage;
  // Makes the socket directories the service's own, moving aside what
  // another user made there (SecureSocketDirectories); empty: left as they
  // are.
  std::function<util::Result<void>()> secureSocketDirectories;
};

// ExecutablePath, InstallDirectory and the system's own pieces.
InstallSystem ProductInstallSystem();

// The service as it is created: ServiceName, the display name and the
// description above, running `installedFile` with the word `daemon`.
os::ServiceConfig ServiceConfigFor(const std::string& installedFile);

// doInstall over `system`:
//  0. check what the installation needs (checkReady; its error unchanged,
//     nothing done);
//  1. uninstall; its error gives "uninstall: %w"; then take back the
//     deletions at restart that an earlier removal registered for the
//     directory (os::CancelRemovalAtRestart; its error unchanged);
//  2. register the event-log source ServiceName (its error unchanged, such
//     as "...\tolvane-runas registry key already exists");
//  3. create the directory and its missing parents, as the installed
//     program's folder (os::MakeProgramDirectory: Linux root's, 0755, in
//     directories only root may change);
//  4-7. copy the source (openSource: the running executable's own file,
//     also when the removal has just set it aside; its error unchanged)
//     into the installed file (created or emptied, permission 0755: the
//     client that every user runs), then close the copy and then the
//     source;
//  8. connect to the service manager;
//  9. create the service; while a service of that name is still marked for
//     deletion, try again after each pause of 500 ms, up to 10 pauses, then
//     fail with "the earlier tolvane-runas service is still marked for
//     deletion; ...: %w"; set its description; then repair the socket
//     directories (a chain that another user made or opened up would keep
//     the service from starting; its error unchanged);
//  10. start it;
//  11. query its state up to 10 times, pausing 500 ms after each state other
//     than running; running is success, after the tenth pause "daemon start
//     timeout".
// Every error is returned unchanged unless said otherwise; on every way out
// the service handle is released, then the connection, then the files if
// still open. A failure before the start (2 to 9) undoes what this
// installation did, in reverse order: the new service deleted, the
// directory removed, the event-log source removed (errors of the undoing
// ignored), so a failed install leaves the machine without an
// installation. Once the service is asked to start it stays: a failed or
// timed-out start or a failed query leaves it installed, and it may still
// come up.
util::Result<void> install(const InstallSystem& system);

// doUninstall over `system`:
//  1. connect to the service manager (its error unchanged);
//  2. open the service ServiceName; when that fails, go on at 6;
//  3. up to 10 passes: ask it to stop (result ignored), query its state, leave
//     when the query fails or the state is stopped, else pause 500 ms; when
//     it is stopped, wait (at most 5 s) until its process has ended;
//  4. delete the service (its error unchanged; one already marked for
//     deletion counts as deleted);
//  5. release the service handle, once;
//  6. when this process runs the installed copy and no service runs it any
//     more, set the copy aside (its error unchanged); remove the directory
//     with its content (a missing one counts as removed); when that fails,
//     the folder alone held by a process standing in it is left for the
//     next restart (os::RemoveAtRestart), any other failure is the error,
//     unchanged, and the event-log source then stays;
//  7. remove the event-log source, ignoring any error;
//  8. release the connection.
util::Result<void> uninstall(const InstallSystem& system);

// Puts the service in place: install(ProductInstallSystem()).
util::Result<elevator::Empty> doInstall(elevator::Empty* params);

// Takes the service away: uninstall(ProductInstallSystem()).
util::Result<elevator::Empty> doUninstall(elevator::Empty* params);

// Start-up: registers doInstall, then doUninstall, and keeps their handles.
void RegisterInstallFunctions();

// The handles of doInstall and doUninstall; valid after
// RegisterInstallFunctions.
const elevator::Callable<elevator::Empty, elevator::Empty>& installCallable();
const elevator::Callable<elevator::Empty, elevator::Empty>& uninstallCallable();

// The commands `install` and `uninstall`: Call on installCallable and
// uninstallCallable with the empty record; the result record is dropped.
util::Result<void> Install();
util::Result<void> Uninstall();

}  // namespace app
