// The HTTP server's connection loop over any bytes: the input is what a
// client sends on one connection (request heads, bodies, chunking,
// pipelined requests, "Expect: 100-continue") before it shuts its sending
// side; the server, serving a socket of its own in this process, must
// answer and close the connection, never crash or hang. The handlers are
// stubs: /run reads the whole body, /part a few bytes and then leaves the
// rest to the server, /ping none of it.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "check.h"
#include "protocol/wire.h"
#include "server/http.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
using server::http::Request;
using server::http::Response;

std::shared_ptr<server::http::Router> StubRouter() {
  auto router = std::make_shared<server::http::Router>();
  router->Handle("/run", [](Request& req, Response& res) {
    std::size_t total = 0;
    char buf[4096];
    while (true) {
      const auto n = req.readBody(buf, sizeof buf);
      if (!n) {
        res.status = 400;
        res.body = n.error().Message();
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    res.body = std::to_string(total);
  });
  router->Handle("/part", [](Request& req, Response& res) {
    char buf[5];
    const auto n = req.readBody(buf, sizeof buf);
    req.watchRest();
    res.body = n ? std::string(buf, *n) : n.error().Message();
  });
  // Answered on the connection loop when the request has no body.
  router->HandleAtOnce("/ping", [](Request&, Response& res) { res.body = "pong"; });
  return router;
}

// The server, started once per process on a socket in a temporary folder.
const std::string& ServerPath() {
  static const std::string path = [] {
    util::log::SetPlainOutput([](std::string_view) {});
    std::string dir = (std::filesystem::temp_directory_path() / "tolvane-fuzz-http-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) fuzz::Broken("cannot make a temporary folder");
    const std::string socketPath = dir + "/s";
    auto* ioc = new asio::io_context;
    auto* acceptor = new server::http::Acceptor(
        *ioc, server::http::Acceptor::endpoint_type(protocol::LocalProtocol::endpoint(socketPath)));
    std::thread([ioc, acceptor, socketPath] {
      server::http::Server server(StubRouter());
      const util::Error end = server.Serve(*ioc, *acceptor, socketPath);
      fuzz::Broken("the server stopped", end.Message());
    }).detach();
    return socketPath;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ServerPath();
  asio::io_context ioc;
  protocol::Socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(protocol::LocalProtocol::endpoint(path), ec);
  fuzz::Check(!ec, "cannot connect", ec.message());

  // The client sends while it reads, so that neither side waits for the
  // other to read.
  std::thread sender([&] {
    boost::system::error_code wec;
    asio::write(sock, asio::buffer(data, size), wec);
    sock.shutdown(protocol::Socket::shutdown_send, wec);
  });
  std::string answers;
  char buf[16384];
  while (true) {
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::interrupted) continue;  // libFuzzer's own timer signal
    if (ec) break;
    answers.append(buf, n);
  }
  sender.join();
  fuzz::Check(ec == asio::error::eof || ec == asio::error::connection_reset, "the connection ended oddly",
              ec.message());
  if (size > 0 && !answers.empty()) {
    fuzz::Check(answers.rfind("HTTP/1.", 0) == 0, "an answer that is not HTTP", answers.substr(0, 200));
  }
  return 0;
}
