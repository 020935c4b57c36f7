// Service mode: the `daemon` command, which the service manager starts,
// and Execute, the service's body under the dispatcher (os/service.h).
//
// Daemon checks that the process runs as a service, sends every log record
// to the event log (LoggerHandler) and hands the process to the dispatcher.
// Execute reports start pending, starts the socket server, reports running,
// and on a stop or shutdown request (or the end of the requests) closes the
// listener and reports stopped.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "os/eventlog.h"
#include "os/service.h"
#include "server/daemon.h"
#include "util/error.h"

namespace server {

// The controls that the service accepts once it runs: stop and shutdown.
// While it starts it accepts none (a stop then is refused by the manager,
// not lost), and tells the manager how long the start may take.
inline constexpr std::uint32_t kAcceptedControls = os::kAcceptStop | os::kAcceptShutdown;
inline constexpr std::uint32_t kStartWaitHintMs = 30000;

// Execute's three statuses.
inline constexpr os::ServiceStatus kStatusStarting{os::kServiceStartPending, 0, 1, kStartWaitHintMs};
inline constexpr os::ServiceStatus kStatusRunning{os::kServiceRunning, kAcceptedControls, 0, 0};
inline constexpr os::ServiceStatus kStatusStopped{os::kServiceStopped, 0, 0, 0};

// The exit code when the socket server could not start.
inline constexpr std::uint32_t kExitCannotListen = 1;

// The socket server as Execute holds it: closing it ends serving.
class RunningServer {
 public:
  explicit RunningServer(std::function<util::Result<void>()> close) : close_(std::move(close)) {}
  util::Result<void> Close() { return close_(); }

 private:
  std::function<util::Result<void>()> close_;
};

using StartServer = std::function<util::Result<RunningServer>()>;

// ListenAndServe of a RunAsService with the product's run handler.
StartServer SocketServer();

// Execute with the server start given:
//  1. send starting; on every way out from here, send stopped last;
//  2. start the server; when that fails, log Error "Unable to listen
//     runas.socket" with the error as a value without a key (filed under
//     "!BADKEY") and return (service-specific, 1);
//  3. from here on, close the server on every way out, before stopped;
//  4. log Info "tolvane-runas started" and send running;
//  5. take requests in order: stop (1) or shutdown (5) returns
//     (service-specific, 0); any other code logs Warn "Unexpected command
//     received: " with cmd=<code> and sends nothing; the end of the requests
//     returns (service-specific, 0) as a stop does.
os::ServiceExit execute(os::ControlStream& requests, os::StatusStream& statuses, const StartServer& start);

// The pieces that Daemon puts together; each can be replaced in tests.
struct ServiceMode {
  std::function<util::Result<bool>()> isService = os::IsService;
  std::function<util::Result<std::shared_ptr<os::EventSource>>(std::string_view)> openEventSource =
      os::OpenEventSource;
  std::function<util::Result<void>(std::string_view, os::ServiceBody)> runDispatcher = os::RunServiceDispatcher;
  os::ServiceBody body = [](const std::vector<std::string>& args, os::ControlStream& requests,
                            os::StatusStream& statuses) { return RunAsService{}.Execute(args, requests, statuses); };
};

// Daemon's steps over `mode`:
//  1. not a service → "not a service" (nothing is logged); a failed
//     question → "check is service: %w";
//  2. open the event source ServiceName → "open logger: %w" on failure;
//  3. make the default logger's handler a LoggerHandler over the source and
//     redirect the plain-text log into it (each line an Info record without
//     attributes);
//  4. run the dispatcher under ServiceName with the body →
//     "run service: %w" on failure.
util::Result<void> runDaemon(const ServiceMode& mode);

// The daemon command.
util::Result<void> Daemon();

}  // namespace server
