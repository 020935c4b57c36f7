#include "server/daemon.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <boost/asio/post.hpp>

#include "common/directories.h"
#include "os/fs.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/notify.h"
#include "os/process.h"
#include "os/socket.h"
#include "os/system_error.h"
#include "os/thread.h"
#include "protocol/neterror.h"
#include "server/run_handler.h"
#include "util/close.h"
#include "util/log.h"
#include "util/scope.h"

namespace server {

namespace asio = boost::asio;

// The exit status of a service whose programs can no longer be started.
constexpr int kLauncherLostStatus = 1;

struct Listener::State {
  asio::io_context ioc{1};
  http::Acceptor acceptor{ioc};
  std::string path;
  // The socket directory, held open: the socket file is bound, opened up
  // and removed through it, never by a path that could lead elsewhere.
  os::HeldDirectory directory;
  std::atomic<bool> closed{false};
};

util::Result<void> Listener::Close() {
  if (state_->closed.exchange(true)) {
    return util::Fail("close unix " + state_->path + ": use of closed network connection");
  }
  (void)os::RemoveStalePath(state_->directory, common::SocketFileName);
  // What runs for the service's callers ends with it.
  EndRunningPrograms();
  auto state = state_;
  asio::post(state->ioc, [state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  return {};
}

const std::string& Listener::Path() const { return state_->path; }

namespace {

// The peer of the connection, asked before the program runs (on Windows
// the account is read from the process, which may end with the program).
RunCaller callerOf(const http::Request& req) {
  RunCaller caller;
  if (!req.peerProcessId) return caller;
  caller.pid = *req.peerProcessId;
  if (auto account = os::PeerUser(req.peerSocket, *req.peerProcessId)) caller.account = std::move(*account);
  return caller;
}

}  // namespace

std::shared_ptr<http::Router> handler(RunHandler runHandler) {
  auto router = std::make_shared<http::Router>();
  router->HandleAtOnce("/ping", [](http::Request&, http::Response& res) {
    // A service that can start no program is not one that serves.
    if (!os::LauncherServes()) {
      res.status = 503;
      res.body = "the launcher has ended";
      return;
    }
    res.status = 204;
    if (os::PseudoConsoleAvailable()) res.headers.emplace_back(protocol::kPseudoConsoleHeader, "yes");
  });
  router->Handle("/run", [runHandler = std::move(runHandler)](http::Request& req, http::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    const RunCaller caller = callerOf(req);
    const RunAnswer answer = runHandler(req);
    res.status = answer.status;
    if (answer.error) res.body = answer.error->Message();
    if (answer.status == 200 && answer.exitCode) {
      res.headers.emplace_back(protocol::kExitCodeHeader, std::to_string(*answer.exitCode));
    }
    LogRun(caller, answer, std::chrono::steady_clock::now() - started);
    util::log::Default().Debug("Run exited", "request", req.Describe());
  });
  return router;
}

RunHandler ProductRunHandler() { return handleRun; }

util::Result<Listener> RunAsService::ListenAndServe(RunHandler runHandler) const {
  // Each connection holds a descriptor: as many as the system allows.
  if (auto raised = os::RaiseDescriptorLimit(); !raised) {
    util::log::Default().Warn("cannot raise the limit of open files", "err", raised.error());
  }
  // A burst of large requests must not stay with the service.
  os::ReturnFreedMemory();
  // Programs start from a launcher that holds none of the requests' files,
  // forked now that the service holds none (and after the limit above, which
  // a program's channel number may need).
  // When no launcher can serve any more, the service stops with a failure,
  // which its service manager restarts (Restart=on-failure; the Windows
  // service's recovery), rather than answer as if it could start programs.
  auto lost = [](util::Error err) {
    util::log::Default().Error("the launcher has ended and no other could take its place; the service stops",
                               "err", err);
    EndRunningPrograms();
    std::_Exit(kLauncherLostStatus);
  };
  if (auto launcher = os::StartLauncher(lost); !launcher) {
    return util::WrapFail("start the launcher", launcher.error());
  }
  // Every directory from the socket root (Windows: the system drive's root
  // directory; Linux: what SystemDrive names) down to the socket directory
  // must be one that no other user controls.
  // What another user made there beforehand is moved aside.
  os::HeldDirectory directory = TRY(common::SecureSocketDirectories());
  // Programs that do not run in place run from copies in a folder inside
  // it (Windows), cleared of what an earlier service left there; what
  // another user left in its place is moved aside too.
  for (const os::MovedAside& moved : TRY(os::PrepareProgramCopies(directory))) common::LogMovedAside(moved);
  const std::string path = common::SocketPath();
  if (auto moved = os::RemoveStalePath(directory, common::SocketFileName)) common::LogMovedAsideFromSocketPath(*moved);

  auto state = std::make_shared<Listener::State>();
  state->path = path;
  state->directory = std::move(directory);
  const std::string op = "listen unix " + path;
  if (path.size() > 107) return util::WrapFail(op + ": bind", os::InvalidArgument());
  boost::system::error_code ec;
  // AF_UNIX, and only that: the server's code is written against any
  // stream (protocol/wire.h), the product listens on its socket file alone.
  state->acceptor.open(protocol::LocalProtocol(), ec);
  if (ec) return util::WrapFail(op + ": socket", protocol::NetError(ec));
  state->acceptor.bind(protocol::LocalProtocol::endpoint(state->directory.EntryPath(common::SocketFileName)), ec);
  if (ec) return util::WrapFail(op + ": bind", protocol::NetError(ec));
  // The largest listen queue the system gives (Linux caps the value at
  // net.core.somaxconn; on Windows it is SOMAXCONN itself): bursts of
  // connections wait in it rather than being refused.
  state->acceptor.listen(std::numeric_limits<int>::max(), ec);
  if (ec) return util::WrapFail(op + ": listen", protocol::NetError(ec));
  if (auto r = os::MakeSocketFileConnectable(state->directory, common::SocketFileName); !r) {
    (void)os::RemoveStalePath(state->directory, common::SocketFileName);
    return util::Fail(r.error());
  }

  auto router = handler(std::move(runHandler));
  auto started = os::StartDetachedThread([state, router] {
    http::Server server(router);
    util::Error err = util::Error::New("accept unix " + state->path + ": serving ended");
    try {
      err = server.Serve(state->ioc, state->acceptor, state->path);
    } catch (const std::exception& e) {
      // Serving could not even begin (no descriptor for its timer, say).
      err = util::Error::New("serve unix " + state->path + ": " + e.what());
    }
    util::log::Default().Warn("http server failed", "err", err);
    // A closed listener has deleted its socket file already; deleting the
    // path again could delete the socket of a server started since.
    if (!state->closed) (void)os::RemoveStalePath(state->directory, common::SocketFileName);
  });
  if (!started) {
    (void)os::RemoveStalePath(state->directory, common::SocketFileName);
    return util::Fail(started.error());
  }
  return Listener(state);
}

util::Result<void> LocalDaemon() {
  Listener listener = TRY(RunAsService{}.ListenAndServe());
  auto closeListener = util::scope_exit([&] { util::CloseSilent(listener); });
  TRY(os::Subscribe(os::Notification::Interrupt));
  (void)os::WaitNotification();
  return {};
}

}  // namespace server
