/*
 * Accepts connections in Server::Serve and hands each to a Connection, along with the router, the
 * peer lookup and the request counts that all of them share. Accepting runs on the caller's
 * io_context, while accepted sockets belong to the context of a separate Loop, started first and
 * released when Serve returns. The other functions describe a request and its peer, find routes by
 * exact path and let threads wait for the end of a request.
 */
#include "server/http.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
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
  // Several threads may be waiting, so all are woken. The flag is never reset, so a wait that
  // begins after this returns at once.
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
  // An absent length is written as -1, which keeps it distinct from a body declared as 0 bytes.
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
  // A failed lookup of the id is passed on as it is, and no process is opened.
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
  // The capacity check keeps the raw copy below within the endpoint's storage.
  if (from.size() > to.capacity()) return std::nullopt;
  std::memcpy(to.data(), from.data(), from.size());
  to.resize(from.size());
  return to;
}

}  // namespace

std::string RemoteAddress(const Socket& sock) {
  boost::system::error_code ec;
  const Socket::endpoint_type remote = sock.remote_endpoint(ec);
  // An address that cannot be read, for instance because the peer has already disconnected, is
  // shown like an unnamed peer.
  if (ec) return "@";
  const int family = remote.protocol().family();
  // The family is compared before converting because As copies raw bytes and does not check the
  // family itself.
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
  // Assigning through operator[] replaces an earlier route for the same path, including its atOnce
  // flag.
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
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970 too. For
  // 05:11:07.9 on 14 Dec 2026, secs drops the .9, day is that midnight, and the difference gives
  // 05:11:07; weekday 1 picks "Mon" and month 12 picks index 11, "Dec".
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

// Errors that concern a single connection or a shortage that may pass. Serve retries after these
// and ends on other accept errors.
bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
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
  // One object for the whole server, so that a user's requests are counted across connections and
  // not separately in each.
  const auto load = std::make_shared<UserCounts>(kMaxRequestsPerUser);

  std::function<void()> acceptNext;
  // A temporary failure: logged with the pause before the next attempt.
  auto retryLater = [&](const std::string& cause) {
    // Consecutive failures wait 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms each time. A
    // successful accept sets the delay back to 0, so the next failure starts at 5 ms again.
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    util::log::Print("http: Accept error: " + cause + "; retrying in " + util::log::FormatDuration(delay));
    timer.expires_after(delay);
    // The handlers refer to locals of Serve, which is sound because they run inside ioc.run()
    // below, while those locals still exist. The pending wait also gives run() work, so it does
    // not return during the pause.
    timer.async_wait([&](const boost::system::error_code&) { acceptNext(); });
  };
  acceptNext = [&] {
    acceptor.async_accept(loop->Context(), [&](const boost::system::error_code& ec, Socket sock) {
      if (ec) {
        // Closing the acceptor ends the pending accept with one of these codes. No new accept is
        // started, so run() returns once nothing else is queued.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          end = util::Error::New("accept unix " + path + ": use of closed network connection");
          return;
        }
        // A temporary error on an acceptor that has been closed meanwhile is not retried, since
        // each further attempt would fail as well.
        if (IsTemporary(ec) && acceptor.is_open()) {
          retryLater(util::Error::Wrap("accept unix " + path, protocol::NetError(ec)).Message());
          return;
        }
        end = util::Error::Wrap("accept unix " + path, protocol::NetError(ec));
        return;
      }
      delay = 0ms;
      // Serve keeps no reference to the connection; the pointer made here is gone after this
      // statement.
      std::make_shared<Connection>(loop, std::move(sock), router_, load, peerOf_)->Next();
      // The next accept is started only from the completion of the last one, so a failure can
      // delay it.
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
      // An exception from a handler leaves run() early. The context is made ready to run again,
      // and retryLater queues the timer that restarts accepting; without queued work the next
      // run() would return and end serving.
      ioc.restart();
      retryLater(util::Error::Wrap("accept unix " + path, protocol::NetError(e.code())).Message());
    } catch (const std::exception& e) {
      ioc.restart();
      retryLater("accept unix " + path + ": " + e.what());
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // When run() returned with no recorded cause, the result reads the same as for a closed
  // acceptor.
  return end.value_or(util::Error::New("accept unix " + path + ": use of closed network connection"));
}

}  // namespace server::http
