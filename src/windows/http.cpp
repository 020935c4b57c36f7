#include "windows/http.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "os/socket.h"
#include "os/thread.h"
#include "os/trace.h"
#include "util/fault.h"
#include "util/log.h"
#include "windows/neterror.h"

namespace windows::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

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

util::Result<void> Request::DiscardBody() const {
  char buf[16384];
  while (TRY(readBody(buf, sizeof buf)) > 0) {
  }
  return {};
}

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

// ---------------------------------------------------------------- router

void Router::Handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

const Handler* Router::Find(const std::string& path) const {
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

// The path of a request target: origin form "/a?b" gives "/a"; absolute
// form "http://host/a" gives "/a".
std::string TargetPath(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.substr(0, 1) != "/") {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

bool HasToken(std::string_view value, std::string_view token) {
  // Case-insensitive comparison of a whole header value.
  if (value.size() != token.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(token[i]))) {
      return false;
    }
  }
  return true;
}

// How much of an unread request body is read and thrown away to keep the
// connection usable; a longer rest closes the connection instead.
constexpr std::size_t kMaxDiscard = 256 * 1024;

// What the server answers itself to a request that is not valid HTTP.
void WriteProtocolError(Socket& sock, const boost::system::error_code& ec) {
  const bool tooLarge = ec == bhttp::error::header_limit;
  const std::string text = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  const std::string answer = "HTTP/1.1 " + text +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  boost::system::error_code ignored;
  asio::write(sock, asio::buffer(answer), ignored);
}

// One accepted connection, served on its own thread.
class Connection {
 public:
  Connection(std::unique_ptr<asio::io_context> ioc, Socket sock, std::shared_ptr<const Router> router)
      : ioc_(std::move(ioc)), sock_(std::move(sock)), router_(std::move(router)) {}

  void Serve() {
    acceptedAt_ = os::ProcessClockNow();
    boost::system::error_code ec;
    auto remote = sock_.remote_endpoint(ec);
    remoteAddr_ = (ec || remote.path().empty()) ? "@" : remote.path();
    peer_ = os::PeerProcessId(sock_.native_handle());
    while (ServeOne()) {
    }
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  // Serves one request; false when the connection is to be closed.
  bool ServeOne() {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(sock_, buf_, parser, ec);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          buf_.size() + parser.got_some() > 0) {
        WriteProtocolError(sock_, ec);
      }
      return false;
    }
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = TargetPath(req.target);
    req.proto = "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    bool expectContinue = false;
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (f.name() == bhttp::field::host) req.host = std::string(f.value());
      if (f.name() == bhttp::field::expect && HasToken(f.value(), "100-continue")) expectContinue = true;
    }
    if (auto len = parser.content_length()) req.contentLength = *len;
    req.chunked = parser.chunked();
    req.remoteAddr = remoteAddr_;
    req.peerProcessId = peer_;
    req.peerSocket = sock_.native_handle();
    req.acceptedAt = acceptedAt_;
    req.done = std::make_shared<LifetimeSignal>();
    signal_ = req.done;

    bool bodyFailed = false;
    bool sentContinue = false;
    req.readBody = [&](char* out, std::size_t size) -> util::Result<std::size_t> {
      if (parser.is_done()) {
        StartWatching();
        return std::size_t{0};
      }
      if (expectContinue && !sentContinue) {
        sentContinue = true;
        boost::system::error_code wec;
        asio::write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
      }
      while (true) {
        auto& body = parser.get().body();
        body.data = out;
        body.size = size;
        boost::system::error_code rec;
        bhttp::read_some(sock_, buf_, parser, rec);
        if (rec == bhttp::error::need_buffer) rec = {};
        if (rec) {
          bodyFailed = true;
          return util::Fail(NetError(rec));
        }
        const std::size_t got = size - parser.get().body().size;
        if (parser.is_done()) StartWatching();
        if (got > 0 || parser.is_done()) return got;
      }
    };

    Response res;
    bool faulted = false;
    bool notFound = false;
    try {
      if (const Handler* h = router_->Find(req.path)) {
        (*h)(req, res);
      } else {
        res.status = 404;
        res.body = "404 page not found\n";
        notFound = true;
      }
    } catch (const std::exception& e) {
      faulted = true;
      const auto* fault = dynamic_cast<const util::Fault*>(&e);
      util::log::Print("http: panic serving " + remoteAddr_ + ": " + e.what() + "\n" +
                       (fault != nullptr ? fault->Trace() : os::CurrentStackTrace()));
    }
    StopWatching();
    req.done->Fire();
    signal_.reset();
    if (faulted) return false;

    // Keep the connection usable: read a short unread body to its end. A
    // client that waits for "100 Continue" has sent no body: close instead.
    bool keepAlive = msg.keep_alive() && !bodyFailed;
    if (keepAlive && !parser.is_done()) {
      if (expectContinue && !sentContinue) {
        keepAlive = false;
      } else {
        std::size_t discarded = 0;
        char scratch[8192];
        while (!parser.is_done() && discarded < kMaxDiscard) {
          auto r = req.readBody(scratch, sizeof scratch);
          if (!r) break;
          discarded += *r;
        }
        keepAlive = parser.is_done();
      }
    }
    const bool ok = WriteResponse(res, msg.version(), keepAlive, notFound);
    return ok && keepAlive;
  }

  // The not-found answer is the HTTP layer's own, with its nosniff header.
  bool WriteResponse(const Response& r, unsigned version, bool keepAlive, bool notFound) {
    bhttp::response<bhttp::string_body> res;
    res.version(version == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(r.status));
    const bool bodyless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!bodyless && !r.body.empty()) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      if (notFound) res.set("X-Content-Type-Options", "nosniff");
    }
    res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    if (!bodyless) {
      res.body() = r.body;
      res.content_length(r.body.size());
    }
    res.keep_alive(keepAlive);
    boost::system::error_code ec;
    bhttp::write(sock_, res, ec);
    return !ec;
  }

  // Watches the connection for its closing while the handler works: a
  // closed connection fires the request's signal at once. Only when the
  // whole request has been read and nothing further is buffered.
  void StartWatching() {
    if (watching_ || buf_.size() > 0 || !signal_) return;
    watching_ = true;
    auto signal = signal_;
    sock_.async_wait(Socket::wait_read, [this, signal](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      char c;
      boost::system::error_code rec;
      const std::size_t n = sock_.receive(asio::buffer(&c, 1), Socket::message_peek, rec);
      if (rec || n == 0) signal->Fire();
      // Data instead of a close: a pipelined request; watching ends here.
    });
    ioc_->restart();
    watcher_ = std::thread([this] { ioc_->run(); });
  }

  void StopWatching() {
    if (!watching_) return;
    asio::post(*ioc_, [this] {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    });
    watcher_.join();
    ioc_->restart();
    ioc_->poll();  // runs a cancel that arrived after the watch had ended
    watching_ = false;
  }

  std::unique_ptr<asio::io_context> ioc_;
  Socket sock_;
  std::shared_ptr<const Router> router_;
  beast::flat_buffer buf_;
  std::string remoteAddr_;
  util::Result<std::uint32_t> peer_ = 0;
  os::ProcessTime acceptedAt_ = 0;
  std::shared_ptr<LifetimeSignal> signal_;
  std::thread watcher_;
  bool watching_ = false;
};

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

  std::function<void()> acceptNext;
  // A temporary failure: logged with the pause before the next attempt.
  auto retryLater = [&](const std::string& cause) {
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
    util::log::Print("http: Accept error: " + cause + "; retrying in " + util::log::FormatDuration(delay));
    timer.expires_after(delay);
    timer.async_wait([&](const boost::system::error_code&) { acceptNext(); });
  };
  acceptNext = [&] {
    // Each connection gets an io_context of its own; out of descriptors,
    // even making one fails, and that is retried like a failed accept.
    std::unique_ptr<asio::io_context> connIoc;
    try {
      connIoc = std::make_unique<asio::io_context>(1);
    } catch (const boost::system::system_error& e) {
      retryLater(util::Error::Wrap("accept unix " + path, NetError(e.code())).Message());
      return;
    }
    auto& connRef = *connIoc;
    acceptor.async_accept(connRef, [&, connIoc = std::move(connIoc)](const boost::system::error_code& ec,
                                                                      Socket sock) mutable {
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          end = util::Error::New("accept unix " + path + ": use of closed network connection");
          return;
        }
        if (IsTemporary(ec) && acceptor.is_open()) {
          retryLater(util::Error::Wrap("accept unix " + path, NetError(ec)).Message());
          return;
        }
        end = util::Error::Wrap("accept unix " + path, NetError(ec));
        return;
      }
      delay = 0ms;
      auto conn = std::make_shared<Connection>(std::move(connIoc), std::move(sock), router_);
      auto started = os::StartDetachedThread([conn] { conn->Serve(); });
      if (!started) util::log::Print("http: cannot serve a connection: " + started.error().Message());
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
      retryLater(util::Error::Wrap("accept unix " + path, NetError(e.code())).Message());
    } catch (const std::exception& e) {
      ioc.restart();
      retryLater("accept unix " + path + ": " + e.what());
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return end.value_or(util::Error::New("accept unix " + path + ": use of closed network connection"));
}

}  // namespace windows::http
