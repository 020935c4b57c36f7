#include "client/client.h"

#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/admin_probe.h"
#include "common/directories.h"
#include "os/service_socket.h"
#include "os/system_error.h"
#include "protocol/neterror.h"
#include "util/ascii.h"
#include "util/close.h"
#include "util/scope.h"

namespace client {

namespace bhttp = boost::beast::http;

util::Result<protocol::Socket> dialSocket(boost::asio::io_context& ioc, std::string_view, std::string_view) {
  const std::string path = common::SocketPath();
  const std::string op = "dial unix " + path;
  if (path.size() > 107) return util::WrapFail(op + ": connect", os::InvalidArgument());
  protocol::Socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(protocol::LocalProtocol::endpoint(path), ec);
  if (ec) return util::WrapFail(op + ": connect", protocol::NetError(ec));
  // Nothing goes to a server that is not the service.
  TRY_CTX(op, os::ConfirmServiceSocket(static_cast<os::NativeSocket>(sock.native_handle()), path));
  return sock;
}

std::string RunURL(std::string_view path) { return "http://" + std::string(kDummyHost) + std::string(path); }

namespace {

// "Get", "Post": the method as it opens a transport error.
std::string MethodWord(std::string_view method) {
  // front and substr(1) below need at least one character.
  if (method.empty()) return "";
  return method.front() + util::LowerAscii(method.substr(1));
}

struct ParsedURL {
  std::string host;
  std::string target;
};

ParsedURL ParseURL(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const auto slash = rest.find('/');
  ParsedURL p;
  p.host = std::string(rest.substr(0, slash));
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return p;
}

}  // namespace

util::Result<ClientResponse> HttpClient::Get(const std::string& url) { return Do("GET", url, {}, {}, false); }

util::Result<ClientResponse> HttpClient::Post(const std::string& url, std::string_view contentType,
                                              std::string body) {
  return Do("POST", url, contentType, std::move(body), true);
}

// The connection of one answer: it outlives Do while the body is unread.
struct ClientResponse::Connection {
  // Declared before the socket and so destroyed after it: a socket must not outlive its
  // io_context.
  boost::asio::io_context ioc{1};
  std::optional<protocol::Socket> sock;
  // Holds bytes received beyond the part parsed so far; every read on this connection must go
  // through it, or the start of the body could be lost.
  boost::beast::flat_buffer buf;
  // The final answer's parser; an interim (1xx) answer before it gets one
  // of its own.
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
};

namespace {

// How many interim answers (100 Continue, 103 Early Hints, ...) may come
// before the final one.
constexpr int kMaxInterimAnswers = 16;

// An interim answer, which an HTTP/1.1 client skips: 1xx other than
// 101 Switching Protocols, which ends HTTP on the connection.
bool IsInterim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

util::Result<ClientResponse> HttpClient::Do(std::string_view method, const std::string& url,
                                            std::string_view contentType, std::string body, bool hasBody) {
  const std::string context = MethodWord(method) + " \"" + url + "\"";
  auto conn = std::make_shared<ClientResponse::Connection>();
  conn->sock.emplace(TRY_CTX(context, dial_ ? dial_(conn->ioc) : dialSocket(conn->ioc, "unix", url)));

  const ParsedURL u = ParseURL(url);
  bhttp::request<bhttp::string_body> req;
  req.method_string(std::string(method));
  req.target(u.target);
  req.version(11);
  req.set(bhttp::field::host, u.host);
  if (hasBody) {
    req.set(bhttp::field::content_type, contentType);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
  }
  boost::system::error_code ec;
  bhttp::write(*conn->sock, req, ec);
  if (ec) return util::WrapFail(context, protocol::NetError(ec));

  // Only the final answer's head is read here: the body is the caller's to
  // read or leave. Interim answers before it are read and dropped.
  for (int interim = 0;; ++interim) {
    // After 16 interim answers the counter is 16 and one more head may be read; if that is interim
    // too, the counter reaches 17 and the request fails.
    if (interim > kMaxInterimAnswers) {
      return util::Fail(context + ": more than " + std::to_string(kMaxInterimAnswers) + " interim (1xx) answers");
    }
    // A parser takes a single message, so each head gets a new one, while the buffer keeps what
    // was already received.
    conn->parser.emplace();
    // Lifts Beast's default body limit, which would make a long answer fail in ReadBody.
    conn->parser->body_limit(boost::none);
    conn->parser->header_limit(1 << 20);
    bhttp::read_header(*conn->sock, conn->buf, *conn->parser, ec);
    if (ec) return util::WrapFail(context, protocol::NetError(ec));
    if (!IsInterim(conn->parser->get().result_int())) break;
  }
  ClientResponse out;
  out.status = static_cast<int>(conn->parser->get().result_int());
  out.connection = std::move(conn);
  return out;
}

util::Result<std::string> ClientResponse::ReadBody() {
  // A closed or default-made response reads as an empty body, not as an error.
  if (!connection) return std::string();
  boost::system::error_code ec;
  // An answer without a body, such as a 204, is already complete after its head, and reading again
  // is skipped.
  if (!connection->parser->is_done()) bhttp::read(*connection->sock, connection->buf, *connection->parser, ec);
  if (ec) return util::Fail(protocol::NetError(ec));
  // Moves the text out of the parser, so it can be fetched only once.
  return std::move(connection->parser->get().body());
}

std::optional<std::string> ClientResponse::Header(std::string_view name) const {
  if (!connection) return std::nullopt;
  const auto& head = connection->parser->get();
  const auto it = head.find(boost::beast::string_view(name.data(), name.size()));
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

util::Result<void> ClientResponse::Close() {
  if (!connection) return {};
  boost::system::error_code ec;
  // Errors of shutdown and close are dropped, and a second Close finds no connection and succeeds.
  connection->sock->shutdown(protocol::Socket::shutdown_both, ec);
  connection->sock->close(ec);
  connection.reset();
  return {};
}

HttpClient& runClient() {
  static HttpClient client;
  return client;
}

util::Result<void> IsInstalled() {
  if (common::isAdmin()) return {};
  ClientResponse res = TRY(runClient().Get(RunURL("/ping")));
  auto closeBody = util::scope_exit([&] { util::CloseSilent(res); });
  if (res.status / 100 != 2) return util::Fail("remote respond unexpected code: " + std::to_string(res.status));
  return {};
}

}  // namespace client
