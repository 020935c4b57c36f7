#include "server/http.h"

#include <algorithm>
#include <condition_variable>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "os/process.h"
#include "os/socket.h"
#include "os/thread.h"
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

// How many connections one turn of the accept loop takes at most: the
// whole listen queue (Linux: net.core.somaxconn, 4096 by default). Emptied
// at once, the queue has room for a while even when one user refills it as
// fast as it can, so that another user's connect gets in.
constexpr int kAcceptBatch = 4096;

// The descriptors the process's table holds from the start
// (os::ReserveDescriptors): the connections and runs of a burst of several
// users (two for each connection, about ten for each run) fit in it
// without the table growing meanwhile; it costs the kernel 8 bytes each.
constexpr std::size_t kReservedDescriptors = 16384;

// Closes the connections that the accept loop lets go of (clients that have
// gone already, connections refused at their user's bound), on a thread of
// its own: closing a socket costs about what accepting it does, and the
// accept loop goes on taking the queue meanwhile. Without that thread they
// are closed where they are handed in. (A second such thread made the
// accept loop slower under a user's churn: on a machine that the churning
// processes keep busy, it took processor time from the accept loop.)
class Reaper {
 public:
  static std::shared_ptr<Reaper> Start() {
    auto reaper = std::make_shared<Reaper>();
    reaper->thread_ = os::StartDetachedThread([reaper] { reaper->Run(); }).has_value();
    return reaper;
  }

  // How many sockets are handed in at a time, and how many may wait for
  // the thread: beyond that they are closed where they are handed in. The
  // descriptors waiting to be closed stay few, so that a user's bound of
  // connections is what bounds the descriptors it makes the service hold
  // (at most kBatch + kMaxPending more, whoever they are of).
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kMaxPending = 128;

  // Takes the sockets and closes them soon.
  void Close(std::vector<os::NativeSocket>& sockets) {
    if (sockets.empty()) return;
    bool handed = false;
    if (thread_) {
      std::lock_guard lock(mutex_);
      if (pending_.size() < kMaxPending) {
        pending_.insert(pending_.end(), sockets.begin(), sockets.end());
        handed = true;
      }
    }
    if (handed) {
      cv_.notify_one();
    } else {
      for (const os::NativeSocket s : sockets) os::CloseSocketSilent(s);
    }
    sockets.clear();
  }

  // Closes what is left and ends the thread.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::vector<os::NativeSocket> batch;
    while (true) {
      bool stop = false;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        batch.swap(pending_);
        stop = stopping_;
      }
      for (const os::NativeSocket s : batch) os::CloseSocketSilent(s);
      batch.clear();
      if (stop) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<os::NativeSocket> pending_;
  bool stopping_ = false;
  bool thread_ = false;
};

// The answer to a connection beyond its user's bound, made once a second
// (its Date changes no more often), not once for each connection refused.
class Refusal {
 public:
  const std::string& Now() {
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (answer_.empty() || second != at_) {
      answer_ = ConnectionsAnswer();
      at_ = second;
    }
    return answer_;
  }

 private:
  std::string answer_;
  std::chrono::system_clock::time_point at_;
};

// Hands the descriptor of `sock` to `gone`, to be closed by the reaper; one
// that the socket object cannot let go of (Windows before 8.1) is closed
// here.
void LetGo(Socket& sock, std::vector<os::NativeSocket>& gone) {
  boost::system::error_code ec;
  const os::NativeSocket native = sock.release(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  gone.push_back(native);
}

// Answers a connection beyond its user's bound without waiting for it: one
// write of the answer (the new connection's queue is empty, so it goes in
// whole), the connection shut down, and its descriptor left to be closed
// (LetGo): the descriptors of a user's connections never pass its bound by
// more than the few that wait to be closed.
void RefuseConnection(Socket& sock, const std::string& answer, std::vector<os::NativeSocket>& gone) {
  boost::system::error_code ignored;
  sock.non_blocking(true, ignored);
  sock.write_some(asio::buffer(answer), ignored);
  sock.shutdown(Socket::shutdown_both, ignored);
  LetGo(sock, gone);
}

// The connections accepted and not set up yet, kept by user, and set up
// (the peer's process opened, the connection's state made) one user at a
// time in turn on a thread of their own, then handed to the connections'
// loop, which begins the wait for the first head: a user whose flood of
// connections waits to be set up makes another user's connection wait for
// one of its own at most, not for all of them, and the set-up's system
// calls (the peer's process, its address) are not the loop's. Without
// that thread the set-up is done on the loop, in the same turns.
class Admissions : public std::enable_shared_from_this<Admissions> {
 public:
  struct Admitted {
    std::unique_ptr<UserSlot> slot;
    util::Result<std::uint32_t> peer;
    os::ProcessTime acceptedAt;
    Socket sock;
  };

  static std::shared_ptr<Admissions> Start(std::shared_ptr<Loop> loop, std::shared_ptr<const Router> router,
                                           std::shared_ptr<UserCounts> load) {
    auto admissions = std::make_shared<Admissions>(std::move(loop), std::move(router), std::move(load));
    admissions->thread_ = os::StartDetachedThread([admissions] { admissions->Run(); }).has_value();
    return admissions;
  }

  Admissions(std::shared_ptr<Loop> loop, std::shared_ptr<const Router> router, std::shared_ptr<UserCounts> load)
      : loop_(std::move(loop)), router_(std::move(router)), load_(std::move(load)) {}

  void Add(Admitted admitted) {
    bool post = false;
    {
      std::lock_guard lock(mutex_);
      const std::string& user = admitted.slot->User();
      auto& queue = queues_[user];
      if (queue.empty()) order_.push_back(user);
      queue.push_back(std::move(admitted));
      post = !thread_ && !scheduled_;
      scheduled_ = true;
    }
    if (thread_) {
      cv_.notify_one();
    } else if (post) {
      asio::post(loop_->Context(), [self = shared_from_this()] { self->SetUpOnLoop(); });
    }
  }

  // The server accepts no more: the connections still waiting are closed.
  void Stop() {
    std::map<std::string, std::deque<Admitted>, std::less<>> queues;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queues.swap(queues_);
      order_.clear();
    }
    cv_.notify_one();
  }

 private:
  // How many connections are set up in one turn at most.
  static constexpr std::size_t kTurn = 32;

  // The next turn: a connection of each user that has some waiting, in
  // turn. Called with the lock held.
  std::vector<Admitted> Turn() {
    std::vector<Admitted> turn;
    while (turn.size() < kTurn && !order_.empty()) {
      std::string user = std::move(order_.front());
      order_.pop_front();
      auto it = queues_.find(user);
      turn.push_back(std::move(it->second.front()));
      it->second.pop_front();
      if (it->second.empty()) {
        queues_.erase(it);
      } else {
        order_.push_back(std::move(user));
      }
    }
    return turn;
  }

  std::vector<std::shared_ptr<Connection>> SetUp(std::vector<Admitted>& turn) {
    std::vector<std::shared_ptr<Connection>> made;
    made.reserve(turn.size());
    for (Admitted& a : turn) {
      made.push_back(Connection::Make(loop_, std::move(a.sock), router_, load_, std::move(a.slot),
                                      std::move(a.peer), a.acceptedAt));
    }
    return made;
  }

  void Run() {
    while (true) {
      std::vector<Admitted> turn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !order_.empty(); });
        if (stopping_) return;
        turn = Turn();
      }
      auto made = SetUp(turn);
      asio::post(loop_->Context(), [made = std::move(made)] {
        for (const auto& conn : made) conn->Next();
      });
    }
  }

  void SetUpOnLoop() {
    std::vector<Admitted> turn;
    {
      std::lock_guard lock(mutex_);
      turn = Turn();
    }
    for (const auto& conn : SetUp(turn)) conn->Next();
    {
      std::lock_guard lock(mutex_);
      if (order_.empty()) {
        scheduled_ = false;
        return;
      }
    }
    asio::post(loop_->Context(), [self = shared_from_this()] { self->SetUpOnLoop(); });
  }

  const std::shared_ptr<Loop> loop_;
  const std::shared_ptr<const Router> router_;
  const std::shared_ptr<UserCounts> load_;
  bool thread_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Admitted>, std::less<>> queues_;
  std::deque<std::string> order_;  // the users with connections waiting, in turn
  bool scheduled_ = false;         // a turn is posted to the loop (without a thread)
  bool stopping_ = false;
};

}  // namespace

util::Error Server::Serve(asio::io_context& ioc, Acceptor& acceptor, const std::string& path) {
  using namespace std::chrono_literals;
  os::ReserveDescriptors(kReservedDescriptors);
  std::optional<util::Error> end;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(ioc);
  auto started = Loop::Start();
  if (!started) return util::Error::Wrap("serve unix " + path, started.error());
  const std::shared_ptr<Loop> loop = std::move(*started);
  auto release = util::scope_exit([&] { loop->Release(); });
  const auto reaper = Reaper::Start();
  auto stopReaper = util::scope_exit([&] { reaper->Stop(); });
  std::vector<os::NativeSocket> gone;
  const auto load = std::make_shared<UserCounts>(kMaxRequestsPerUser);
  const auto open = std::make_shared<UserCounts>(kMaxConnectionsPerUser);
  const auto admissions = Admissions::Start(loop, router_, load);
  auto stopAdmissions = util::scope_exit([&] { admissions->Stop(); });
  Refusal refusal;

  // The accept loop does only what decides whether a connection is taken
  // in, so that it keeps up with a user that connects and closes at once:
  // a connection whose client has gone already, having sent nothing, is
  // closed; the others count against their user's bound of connections
  // before their peer's process is opened or any buffer is made, and one
  // beyond the bound is answered at once and left to be closed. The rest
  // (the peer's process, the connection's state) is done on the
  // connections' loop, a user at a time in turn (Admissions), while the
  // accept loop takes the next.
  boost::system::error_code ignored;
  auto admit = [&](Socket sock) {
    const os::ProcessTime acceptedAt = os::ProcessClockNow();
    util::Result<std::uint32_t> peer = peerOf_(sock);
    std::string user = os::PeerUserId(sock.native_handle(), peer ? *peer : 0).value_or("");
    auto slot = UserSlot::Take(open, std::move(user));
    if (!slot) {
      RefuseConnection(sock, refusal.Now(), gone);
      if (gone.size() >= Reaper::kBatch) reaper->Close(gone);
      return;
    }
    admissions->Add({std::move(slot), std::move(peer), acceptedAt, std::move(sock)});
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
        LetGo(sock, gone);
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
          gone.push_back(*next);
          if (gone.size() >= Reaper::kBatch) reaper->Close(gone);
          continue;
        }
        Socket conn(loop->Context());
        if (conn.assign(stream, *next, ignored); ignored) {
          os::CloseSocketSilent(*next);
          continue;
        }
        admit(std::move(conn));
      }
      reaper->Close(gone);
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
