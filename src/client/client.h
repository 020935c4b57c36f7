// The client side of the run protocol: runClient, the process-wide HTTP/1.1
// client whose every connection goes to SocketPath whatever the URL names,
// and the `is-installed` command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/wire.h"
#include "util/error.h"

namespace client {

// Host part of the request URLs; every connection goes to SocketPath anyway.
inline constexpr std::string_view kDummyHost = "tolvane-runas";

// An answer whose head has been read; its body stays on the connection
// until ReadBody asks for it.
struct ClientResponse {
  struct Connection;

  int status = 0;
  std::shared_ptr<Connection> connection;

  // Reads the whole body; on failure the bare read error ("unexpected EOF").
  util::Result<std::string> ReadBody();
  // The value of the answer's header `name` (compared without regard to
  // case), or nullopt when it has none.
  std::optional<std::string> Header(std::string_view name) const;
  // Releases the response: its connection is closed, the body unread.
  util::Result<void> Close();
};

// Opens a stream connection to SocketPath; `network` and `address` are
// ignored. No time-out of its own. Before the connection is handed on, the
// server at it must be the service (os::ConfirmServiceSocket): otherwise
// "dial unix PATH: refuse to send to the socket PATH (owner ...): why",
// and nothing is sent.
util::Result<protocol::Socket> dialSocket(boost::asio::io_context& ioc, std::string_view network,
                                      std::string_view address);

// An HTTP/1.1 client over dialSocket: no proxy, no time-outs, no
// encryption. A transport error reads `Get "URL": cause`.
class HttpClient {
 public:
  // How a connection is opened; none means dialSocket.
  using Dialer = std::function<util::Result<protocol::Socket>(boost::asio::io_context&)>;

  util::Result<ClientResponse> Get(const std::string& url);
  util::Result<ClientResponse> Post(const std::string& url, std::string_view contentType, std::string body);

  // Opens this client's connections with `dial` from now on, for a test
  // that carries the protocol over another stream. Set before any request,
  // while the process has no thread of its own; the product never sets it.
  void DialWith(Dialer dial) { dial_ = std::move(dial); }

 private:
  util::Result<ClientResponse> Do(std::string_view method, const std::string& url, std::string_view contentType,
                                  std::string body, bool hasBody);

  Dialer dial_;
};

HttpClient& runClient();

// "http://tolvane-runas" + path.
std::string RunURL(std::string_view path);

// The is-installed command: success at once with administrator rights;
// otherwise GET /ping must answer a 2xx status.
util::Result<void> IsInstalled();

}  // namespace client
