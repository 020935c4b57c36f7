// The socket server of the run protocol and the console server
// (`local-daemon`). ListenAndServe opens the socket at SocketPath and serves
// it from a thread of its own until the returned listener is closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/service.h"
#include "server/audit.h"
#include "server/http.h"
#include "util/error.h"

namespace server {

// The work behind /run: a status (200, 400, 403 or 502), an error that is
// empty exactly when the status is 200, the program's exit code and what
// the handler learned about the request.
using RunHandler = std::function<RunAnswer(http::Request&)>;

// The listening socket, owned by whoever called ListenAndServe. Closing it
// deletes the socket file (on the first close only, from any thread), ends
// every program still running for a caller, with its tree
// (EndRunningPrograms), and ends serving.
class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  util::Result<void> Close();
  const std::string& Path() const;

 private:
  std::shared_ptr<State> state_;
};

// The router: "/ping" → 204, with kPseudoConsoleHeader where the system
// has pseudoconsoles (os::PseudoConsoleAvailable); "/run" → the run wrapper around `runHandler`:
// its status and error text become the answer, a 200 with an exit code
// carries it in the kExitCodeHeader header; the audit record (LogRun) of
// the connection's peer is written before the answer is sent, and a Debug
// record "Run exited" with the request follows.
std::shared_ptr<http::Router> handler(RunHandler runHandler);

// The run handler of the product.
RunHandler ProductRunHandler();

struct RunAsService {
  // Creates SocketDirectory (each directory protected, see os/fs.h), removes
  // what stands at the socket path, binds and listens, starts the serving
  // thread and returns the listener. `runHandler` serves /run.
  util::Result<Listener> ListenAndServe(RunHandler runHandler = ProductRunHandler()) const;

  // The service's body under the service dispatcher: reports the service's
  // states, serves with ListenAndServe until a stop or shutdown request or
  // the end of the requests (server/service_mode.h).
  os::ServiceExit Execute(const std::vector<std::string>& args, os::ControlStream& requests,
                          os::StatusStream& statuses) const;
};

// The local-daemon command: serves until the first console interrupt
// (Ctrl+C, Ctrl+Break; SIGINT on Linux), then closes the listener.
util::Result<void> LocalDaemon();

}  // namespace server
