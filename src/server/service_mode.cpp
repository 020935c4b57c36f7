#include "server/service_mode.h"

#include "common/directories.h"
#include "server/logger.h"
#include "util/close.h"
#include "util/log.h"
#include "util/scope.h"

namespace server {

namespace log = util::log;

StartServer SocketServer() {
  return []() -> util::Result<RunningServer> {
    Listener listener = TRY(RunAsService{}.ListenAndServe());
    // The closure holds its own copy of the listener, which therefore outlives this call.
    return RunningServer([listener]() mutable { return listener.Close(); });
  };
}

os::ServiceExit execute(os::ControlStream& requests, os::StatusStream& statuses, const StartServer& start) {
  constexpr os::ServiceExit kStopped{true, 0};
  statuses.Send(kStatusStarting);
  // Guards run in reverse order of declaration: this one, declared before closeServer, sends
  // stopped only after the server's Close has returned.
  auto sendStopped = util::scope_exit([&] { statuses.Send(kStatusStopped); });

  util::Result<RunningServer> server = start();
  if (!server) {
    log::Default().Error("Unable to listen runas.socket", server.error());
    return os::ServiceExit{true, kExitCannotListen};
  }
  // Set only after the check above, since a failed start leaves no server to close.
  auto closeServer = util::scope_exit([&] { util::CloseSilent(*server); });

  log::Default().Info("tolvane-runas started");
  statuses.Send(kStatusRunning);

  while (std::optional<os::ServiceControl> request = requests.Receive()) {
    switch (request->code) {
      case os::kControlStop:
      case os::kControlShutdown: return kStopped;
      default: log::Default().Warn("Unexpected command received: ", "cmd", request->code); break;
    }
  }
  return kStopped;
}

os::ServiceExit RunAsService::Execute(const std::vector<std::string>&, os::ControlStream& requests,
                                      os::StatusStream& statuses) const {
  return execute(requests, statuses, SocketServer());
}

util::Result<void> runDaemon(const ServiceMode& mode) {
  const bool isService = TRY_CTX("check is service", mode.isService());
  if (!isService) return util::Fail("not a service");

  std::shared_ptr<os::EventSource> source = TRY_CTX("open logger", mode.openEventSource(common::ServiceName));
  auto handler = std::make_shared<LoggerHandler>(std::move(source));
  log::SetDefault(log::Logger(handler));
  log::SetPlainOutput([handler](std::string_view line) {
    (void)handler->Handle(log::Record{log::Clock::now(), log::LevelInfo, std::string(line), {}});
  });

  TRY_CTX("run service", mode.runDispatcher(common::ServiceName, mode.body));
  return {};
}

util::Result<void> Daemon() { return runDaemon(ServiceMode{}); }

}  // namespace server
