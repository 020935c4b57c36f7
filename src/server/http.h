// The HTTP/1.1 server of the local run protocol, on Boost.Beast over a
// stream socket (the product's is AF_UNIX, protocol/wire.h): request heads
// read on one loop, a thread per request (requests for routes that answer
// at once are answered on the loop), keep-alive, time limits for a
// request's head and body to arrive (request_reader.h), a router of exact
// paths, and a lifetime signal per request that fires when the client's
// connection is found closed or the handler has returned.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/native.h"
#include "os/peer.h"
#include "protocol/wire.h"
#include "util/error.h"

namespace server::http {

using Socket = protocol::Socket;
using Acceptor = boost::asio::basic_socket_acceptor<protocol::Stream>;

// Fires once; may be waited on from any thread.
class LifetimeSignal {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when the signal fired within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

struct Request {
  std::string method;
  std::string target;  // as sent: "/run", "/ping?x", "http://host/run"
  std::string path;    // the target's path
  std::string proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  std::string host;
  std::string remoteAddr;
  // The process at the other end of the connection, and its user
  // (os::PeerUserId; "" when it cannot be told).
  util::Result<std::uint32_t> peerProcessId = 0;
  std::string peerUser;
  // The connection itself, for asking the system about its peer.
  os::NativeSocket peerSocket{};
  // When the connection was accepted, on the clock of process start times.
  os::ProcessTime acceptedAt = 0;
  // The peer's process, opened when the connection was accepted
  // (os::ClientProcess::OpenPeer with peerProcessId) and held as long as the
  // connection lives, so that its id cannot pass to another process in the
  // meantime; or why it could not be opened.
  util::Result<std::shared_ptr<const os::ClientProcess>> peerProcess =
      util::Fail("the peer was not opened when the connection was accepted");
  // Fires when the client's connection is found closed (watched once the
  // handler has read what it needs of the body) or when the handler has
  // returned.
  std::shared_ptr<LifetimeSignal> done;
  // Reads the body: up to `size` bytes, 0 at its end (also once the
  // connection is watched).
  std::function<util::Result<std::size_t>(char* buf, std::size_t size)> readBody;
  // Tells the server that the handler reads no more of the body: from now
  // on the server reads the rest and drops it, unjudged, and watches the
  // connection for its closing. Reading the body to its end does the same.
  std::function<void()> watchRest = [] {};
  // Everything the server keeps about the request, on one line.
  std::string Describe() const;
};

// The process `pid` at the other end of `connection`, accepted at
// `acceptedAt`, opened to be held for the connection's requests
// (os::ClientProcess::OpenPeer); the error of the id, or of the open, when
// there is none. A peer that cannot be opened (it has gone already) fails
// only the run that needs it, with 502 "open process: ...".
util::Result<std::shared_ptr<const os::ClientProcess>> OpenPeerProcess(const util::Result<std::uint32_t>& pid,
                                                                       os::NativeSocket connection,
                                                                       os::ProcessTime acceptedAt);

struct Response {
  int status = 200;
  std::string body;  // sent as text/plain; charset=utf-8 when not empty
  // Headers of the handler's own, sent as they are.
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<void(Request&, Response&)>;

// Exact paths, any method; anything else gets 404 "404 page not found\n".
class Router {
 public:
  struct Route {
    Handler handler;
    // Answers from the request's head alone: reads no body, never waits.
    bool atOnce = false;
  };

  void Handle(std::string path, Handler handler);
  // A handler that answers from the request's head alone: it reads no body
  // and never waits. A request for it that carries no body is answered on
  // the connections' loop, without a thread of its own.
  void HandleAtOnce(std::string path, Handler handler);
  // The route for `path`, or null.
  const Route* Find(const std::string& path) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// Who is at the other end of an accepted connection: its process id, asked
// once as the connection is accepted. The peer's user and process follow
// from the connection and that id (os::PeerUserId, OpenPeerProcess).
using PeerLookup = std::function<util::Result<std::uint32_t>(Socket&)>;

// The product's lookup: what the AF_UNIX socket recorded of its peer
// (os::PeerProcessId: SO_PEERCRED, SIO_AF_UNIX_GETPEERPID).
PeerLookup SocketPeer();

// The peer's address as the request's remoteAddr and the log name it: an
// AF_UNIX peer's path, "@" for an unnamed one (a client's socket is
// unbound); "ADDRESS:PORT" for an IP peer.
std::string RemoteAddress(const Socket& sock);

// Serves connections from a listening socket until accepting fails for
// good, and returns that failure. `describe` names the listener in errors
// ("accept unix <path>: ...").
class Server {
 public:
  explicit Server(std::shared_ptr<const Router> router, PeerLookup peerOf = SocketPeer())
      : router_(std::move(router)), peerOf_(std::move(peerOf)) {}

  // Runs the accept loop on `ioc` (which owns `acceptor`). Temporary accept
  // failures are logged to the plain-text log and retried after a pause of
  // 5 ms, doubling up to 1 s. A closed acceptor ends it with
  // "accept unix <path>: use of closed network connection".
  util::Error Serve(boost::asio::io_context& ioc, Acceptor& acceptor, const std::string& path);

 private:
  std::shared_ptr<const Router> router_;
  PeerLookup peerOf_;
};

// The Date header's value for a time: "Mon, 14 Dec 2026 05:11:07 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace server::http
