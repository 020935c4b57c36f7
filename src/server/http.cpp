#include "server/http.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <optional>

#include "os/socket.h"
#include "protocol/neterror.h"
#include "server/connection.h"
#include "util/log.h"
#include "util/scope.h"

namespace server::http {

// ---------------------------------------------------------------- signal

void LifetimeSignal::Fire() {
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool LifetimeSignal::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void LifetimeSignal::Wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return fired_; });
}

bool LifetimeSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return fired_; });
}

// ---------------------------------------------------------------- request

std::string Request::Describe() const {
  std::string s = "&{Method:" + method + " URL:" + target + " Proto:" + proto + " Header:map[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) s += ' ';
    s += headers[i].first + ":[" + headers[i].second + "]";
  }
  s += "] ContentLength:" + (contentLength ? std::to_string(*contentLength) : std::string("-1"));
  s += std::string(" TransferEncoding:[") + (chunked ? "chunked" : "") + "]";
  s += " Host:" + host + " RemoteAddr:" + remoteAddr + " RequestURI:" + target;
  s += " PeerProcessID:" + (peerProcessId ? std::to_string(*peerProcessId) : peerProcessId.error().Message());
  s += "}";
  return s;
}

util::Result<std::shared_ptr<const os::ClientProcess>> OpenPeerProcess(const util::Result<std::uint32_t>& pid,
                                                                       os::NativeSocket connection,
                                                                       os::ProcessTime acceptedAt) {
  if (!pid) return util::Fail(pid.error());
  auto process = os::ClientProcess::OpenPeer(*pid, connection, acceptedAt);
  if (!process) return util::Fail(process.error());
  return std::make_shared<const os::ClientProcess>(std::move(*process));
}

PeerLookup SocketPeer() {
  return [](Socket& sock) { return os::PeerProcessId(sock.native_handle()); };
}

namespace {

// The generic endpoint `from` as an endpoint of `Endpoint`'s protocol
// (whose family it must have).
template <typename Endpoint>
std::optional<Endpoint> As(const Socket::endpoint_type& from) {
  Endpoint to;
  if (from.size() > to.capacity()) return std::nullopt;
  std::memcpy(to.data(), from.data(), from.size());
  to.resize(from.size());
  return to;
}

}  // namespace

std::string RemoteAddress(const Socket& sock) {
  boost::system::error_code ec;
  const Socket::endpoint_type remote = sock.remote_endpoint(ec);
  if (ec) return "@";
  const int family = remote.protocol().family();
  if (family == protocol::LocalProtocol().family()) {
    const auto local = As<protocol::LocalProtocol::endpoint>(remote);
    return local && !local->path().empty() ? local->path() : "@";
  }
  if (family == asio::ip::tcp::v4().family() || family == asio::ip::tcp::v6().family()) {
    if (const auto ip = As<asio::ip::tcp::endpoint>(remote)) {
      return ip->address().to_string() + ":" + std::to_string(ip->port());
    }
  }
  return "@";
}

// ---------------------------------------------------------------- router

void Router::Handle(std::string path, Handler handler) { routes_[std::move(path)] = Route{std::move(handler), false}; }

void Router::HandleAtOnce(std::string path, Handler handler) {
  routes_[std::move(path)] = Route{std::move(handler), true};
}

const Router::Route* Router::Find(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- helpers

std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  const weekday wd(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

namespace {

bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// How many connections one turn of the accept loop takes at most: the
// whole listen queue (Linux: net.core.somaxconn, 4096 by default). Emptied
// at once, the queue has room for a while even when one user refills it as
// fast as it can, so that another user's connect gets in.
constexpr int kAcceptBatch = 4096;

// Answers a connection beyond its user's bound without waiting for it: one
// write of the answer (the new connection's queue is empty, so it goes in
// whole), then the connection is closed.
void RefuseConnection(Socket& sock) {
  boost::system::error_code ignored;
  sock.non_blocking(true, ignored);
  const std::string answer = ConnectionsAnswer();
  sock.write_some(asio::buffer(answer), ignored);
  sock.shutdown(Socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace

util::Error Server::Serve(asio::io_context& ioc, Acceptor& acceptor, const std::string& path) {
  using namespace std::chrono_literals;
  std::optional<util::Error> end;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(ioc);
  auto started = Loop::Start();
  if (!started) return util::Error::Wrap("serve unix " + path, started.error());
  const std::shared_ptr<Loop> loop = std::move(*started);
  auto release = util::scope_exit([&] { loop->Release(); });
  const auto load = std::make_shared<UserCounts>(kMaxRequestsPerUser);
  const auto open = std::make_shared<UserCounts>(kMaxConnectionsPerUser);

  // The accept loop does only what decides whether a connection is taken
  // in, so that it keeps up with a user that connects and closes at once:
  // a connection whose client has gone already, having sent nothing, is
  // closed; the others count against their user's bound of connections
  // before their peer's process is opened or any buffer is made, and one
  // beyond the bound is answered and closed at once. The rest (the peer's
  // process, the connection's state) is done on the connections' loop, in
  // the order the connections came, while the accept loop takes the next.
  boost::system::error_code ignored;
  auto admit = [&](Socket sock) {
    const os::ProcessTime acceptedAt = os::ProcessClockNow();
    util::Result<std::uint32_t> peer = peerOf_(sock);
    std::string user = os::PeerUserId(sock.native_handle(), peer ? *peer : 0).value_or("");
    auto slot = UserSlot::Take(open, std::move(user));
    if (!slot) return RefuseConnection(sock);
    asio::post(loop->Context(), [loop, router = router_, load, slot = std::move(slot), peer = std::move(peer),
                                 acceptedAt, sock = std::move(sock)]() mutable {
      std::make_shared<Connection>(loop, std::move(sock), router, load, std::move(slot), std::move(peer), acceptedAt)
          ->Next();
    });
  };

  // The batches' accepts return at once when the queue is empty.
  acceptor.non_blocking(true, ignored);
  const Acceptor::protocol_type stream = acceptor.local_endpoint(ignored).protocol();

  std::function<void()> acceptNext;
  // A temporary failure: logged with the pause before the next attempt.
  auto retryLater = [&](const std::string& cause) {
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    util::log::Print("http: Accept error: " + cause + "; retrying in " + util::log::FormatDuration(delay));
    timer.expires_after(delay);
    timer.async_wait([&](const boost::system::error_code&) { acceptNext(); });
  };
  acceptNext = [&] {
    acceptor.async_accept(loop->Context(), [&](const boost::system::error_code& ec, Socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          end = util::Error::New("accept unix " + path + ": use of closed network connection");
          return;
        }
        if (IsTemporary(ec) && acceptor.is_open()) {
          retryLater(util::Error::Wrap("accept unix " + path, protocol::NetError(ec)).Message());
          return;
        }
        end = util::Error::Wrap("accept unix " + path, protocol::NetError(ec));
        return;
      }
      delay = 0ms;
      if (os::PeerHasGone(sock.native_handle())) {
        sock.close(ignored);
      } else {
        admit(std::move(sock));
      }
      // What else waits in the listen queue is taken now, without a turn
      // of the loop for each: a user that connects and closes in quick
      // succession does not fill the queue for the others. A failure here
      // is met again, and handled, by the next asynchronous accept. (A
      // client that has gone already is let go before its connection is
      // made known to the loop.)
      for (int i = 1; i < kAcceptBatch; ++i) {
        const auto next = os::AcceptWaiting(acceptor.native_handle());
        if (!next) break;
        if (os::PeerHasGone(*next)) {
          os::CloseSocketSilent(*next);
          continue;
        }
        Socket conn(loop->Context());
        if (conn.assign(stream, *next, ignored); ignored) {
          os::CloseSocketSilent(*next);
          continue;
        }
        admit(std::move(conn));
      }
      acceptNext();
    });
  };
  acceptNext();
  // The loop never lets an exception end serving: whatever escapes (a
  // resource the accepted socket could not get) counts as a failed accept.
  while (true) {
    try {
      ioc.run();
      break;
    } catch (const boost::system::system_error& e) {
      ioc.restart();
      retryLater(util::Error::Wrap("accept unix " + path, protocol::NetError(e.code())).Message());
    } catch (const std::exception& e) {
      ioc.restart();
      retryLater("accept unix " + path + ": " + e.what());
    }
  }
  acceptor.close(ignored);
  return end.value_or(util::Error::New("accept unix " + path + ": use of closed network connection"));
}

}  // namespace server::http
