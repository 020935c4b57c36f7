#include "windows/http.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <span>

#include "os/process.h"
#include "os/socket.h"
#include "os/thread.h"
#include "os/trace.h"
#include "util/ascii.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/scope.h"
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

// How much of an unread request body is read and thrown away to keep the
// connection usable; a longer rest closes the connection instead.
constexpr std::size_t kMaxDiscard = 256 * 1024;
// How many bytes that follow a request (the next requests of a pipelining
// client) are kept while its handler works; beyond that they are dropped
// and the connection ends after the answer.
constexpr std::size_t kMaxPipelined = 1 << 20;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// What the server answers itself to a request that is not valid HTTP.
std::string ProtocolError(const boost::system::error_code& ec) {
  const bool tooLarge = ec == bhttp::error::header_limit;
  const std::string text = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

// The body of one request, read through the request's parser: by the
// handler, synchronously, and afterwards by the connection's watcher, which
// reads and drops the rest. Only one of them reads at a time.
class BodyReader {
 public:
  BodyReader(Socket& sock, beast::flat_buffer& buf, Parser& parser, bool expectContinue)
      : sock_(sock), buf_(buf), parser_(parser), expectContinue_(expectContinue) {}

  // Up to `size` bytes of the body; 0 at its end. The first read answers
  // "100 Continue" to a client that waits for it.
  util::Result<std::size_t> Read(char* out, std::size_t size) {
    if (parser_.is_done()) return std::size_t{0};
    if (failed_) return util::Fail(NetError(*failed_));
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      boost::system::error_code ec;
      asio::write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    while (true) {
      boost::system::error_code ec;
      Point(out, size);
      bhttp::read_some(sock_, buf_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = ec;
        return util::Fail(NetError(ec));
      }
      const std::size_t got = size - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // Reads the rest of the body on the connections' loop into `scratch`
  // (dropping it), then calls `done` with no error at the body's end, with
  // operation_aborted once `stop` is set, or with the error that ended the
  // reading.
  template <typename Done>
  void DropRestAsync(std::span<char> scratch, const std::atomic<bool>& stop, Done done) {
    if (parser_.is_done() || failed_ || (expectContinue_ && !sentContinue_)) {
      // A client that waits for "100 Continue" sends no body.
      done(failed_.value_or(boost::system::error_code{}));
      return;
    }
    Point(scratch.data(), scratch.size());
    bhttp::async_read_some(sock_, buf_, parser_,
                           [this, scratch, &stop, done](boost::system::error_code ec, std::size_t) mutable {
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec && ec != asio::error::operation_aborted) failed_ = ec;
                             if (!ec && stop && !parser_.is_done()) ec = asio::error::operation_aborted;
                             if (ec) return done(ec);
                             DropRestAsync(scratch, stop, std::move(done));
                           });
  }

  bool Done() const { return parser_.is_done(); }
  bool Failed() const { return failed_.has_value(); }
  // The client waits for "100 Continue", which it was never sent.
  bool Unrequested() const { return expectContinue_ && !sentContinue_; }

 private:
  void Point(char* out, std::size_t size) {
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
  }

  Socket& sock_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  const bool expectContinue_;
  bool sentContinue_ = false;
  std::optional<boost::system::error_code> failed_;
};

// The connections' event loop: one thread that waits for the request heads
// of every connection between requests, and runs the watches of requests
// being handled. A connection gets a thread of its own only for the time
// its handler runs, so idle connections and half-sent heads cost a
// descriptor and a buffer, not a thread. The loop ends when the server has
// stopped accepting and its last connection has closed.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  static util::Result<std::shared_ptr<Loop>> Start() {
    auto loop = std::make_shared<Loop>();
    TRY(os::StartDetachedThread([loop] { loop->Run(); }));
    return loop;
  }

  asio::io_context& Context() { return ioc_; }

  // Counts the connections open. When the last connection of a burst
  // (kBurst or more at once) ends, the heap gives its free pages back:
  // the burst's blocks were freed between longer-lived ones (the reactor
  // keeps a record per descriptor it has seen), and glibc returns only
  // what lies at an arena's top by itself.
  void Opened() {
    const int open = ++open_;
    int peak = peak_.load();
    while (open > peak && !peak_.compare_exchange_weak(peak, open)) {
    }
  }
  void Closed() {
    if (--open_ == 0 && peak_.exchange(0) >= kBurst) os::TrimFreedMemory();
  }

  // The server accepts no more: the loop ends once its connections have.
  void Release() {
    asio::post(ioc_, [self = shared_from_this()] { self->work_.reset(); });
  }

 private:
  void Run() {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        util::log::Print(std::string("http: connection loop: ") + e.what());
        ioc_.restart();
      }
    }
  }

  static constexpr int kBurst = 64;
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
};

// One accepted connection. Its request heads are read on the loop; each
// request is dispatched, its short unread body drained and its answer
// written synchronously on a thread of its own (os::StartDetachedThread,
// which may hand it to a thread kept from an earlier request), which then
// hands the connection back to the loop for the next head. A request
// without a body for a route that answers at once (GET /ping) is answered
// on the loop itself.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Loop> loop, Socket sock, std::shared_ptr<const Router> router)
      : loop_(std::move(loop)), work_(loop_->Context().get_executor()), sock_(std::move(sock)),
        router_(std::move(router)) {
    acceptedAt_ = os::ProcessClockNow();
    boost::system::error_code ec;
    auto remote = sock_.remote_endpoint(ec);
    remoteAddr_ = (ec || remote.path().empty()) ? "@" : remote.path();
    peer_ = os::PeerProcessId(sock_.native_handle());
    loop_->Opened();
  }
  ~Connection() { loop_->Closed(); }

  // Waits on the loop for the next request's head.
  void Next() {
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(boost::none);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                               self->HeadRead(ec);
                             });
  }

 private:
  // On the loop: a head arrived, or the connection ended before one did.
  void HeadRead(const boost::system::error_code& ec) {
    if (ec) return Refuse(ec);
    if (AnswerAtOnce()) return;
    auto started = os::StartDetachedThread([self = shared_from_this()] {
      if (self->ServeOne()) return self->Next();
      self->End();
    });
    if (!started) {
      util::log::Print("http: cannot serve a connection: " + started.error().Message());
      End();
    }
  }

  // On the loop: a request without a body, for a route that answers at
  // once, is answered here, without a thread; false for any other request.
  bool AnswerAtOnce() {
    const Parser& parser = *parser_;
    if (!parser.is_done()) return false;
    const Router::Route* route = router_->Find(TargetPath(parser.get().target()));
    if (route == nullptr || !route->atOnce) return false;
    Request req = Describe(parser, nullptr);
    Response res;
    if (!Dispatch(req, res)) {
      End();
      return true;
    }
    const bool keepAlive = parser.get().keep_alive() && !overflowed_;
    WriteOnLoop(Answer(res, parser.get(), keepAlive), keepAlive);
    return true;
  }

  // On the loop: writes `bytes`, then waits for the next head when
  // `keepAlive` and the write succeeded, or closes the connection.
  void WriteOnLoop(std::string bytes, bool keepAlive) {
    auto answer = std::make_shared<const std::string>(std::move(bytes));
    asio::async_write(sock_, asio::buffer(*answer),
                      [self = shared_from_this(), answer, keepAlive](const boost::system::error_code& ec, std::size_t) {
                        if (!ec && keepAlive) return self->Next();
                        self->End();
                      });
  }

  // On the loop: bytes that are not a request get the server's own answer;
  // then (or at the connection's end) the connection is closed.
  void Refuse(const boost::system::error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || buf_.size() + parser_->got_some() == 0) {
      return End();
    }
    WriteOnLoop(ProtocolError(ec), false);
  }

  void End() {
    boost::system::error_code ignored;
    sock_.shutdown(Socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  // Serves the request whose head was read; false when the connection is
  // to be closed.
  bool ServeOne() {
    Parser& parser = *parser_;
    const auto& msg = parser.get();
    BodyReader reader(sock_, buf_, parser, ExpectsContinue(msg));
    HandlerBody body(*this, reader);
    Request req = Describe(parser, &body);
    Response res;
    if (!Dispatch(req, res)) return false;
    const bool keepAlive = msg.keep_alive() && !peerClosed_ && !overflowed_ && Drain(reader, body.Watched());
    return WriteResponse(res, msg, keepAlive) && keepAlive;
  }

  // The body as the handler reads it. It is the handler's until the handler
  // reads its end or says it reads no more; then it is handed to the
  // watcher, and the handler's reads give 0.
  class HandlerBody {
   public:
    HandlerBody(Connection& conn, BodyReader& reader) : conn_(conn), reader_(reader) {}

    util::Result<std::size_t> Read(char* out, std::size_t size) {
      if (owner_ == Owner::kWatcher) return std::size_t{0};
      auto got = reader_.Read(out, size);
      if (got && *got == 0) HandOver();
      return got;
    }
    void HandOver() {
      if (owner_ == Owner::kHandler && conn_.StartWatching(reader_)) owner_ = Owner::kWatcher;
    }
    // The watcher took the body over during this request.
    bool Watched() const { return owner_ == Owner::kWatcher; }

   private:
    enum class Owner { kHandler, kWatcher };
    Connection& conn_;
    BodyReader& reader_;
    Owner owner_ = Owner::kHandler;
  };

  // The client waits for "100 Continue" before it sends the body.
  static bool ExpectsContinue(const Parser::value_type& msg) {
    return std::any_of(msg.begin(), msg.end(), [](const auto& f) {
      return f.name() == bhttp::field::expect && util::EqualFoldAscii(f.value(), "100-continue");
    });
  }

  // The request as handlers see it, its body read through `body` (none
  // when null).
  Request Describe(const Parser& parser, HandlerBody* body) {
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = TargetPath(req.target);
    req.proto = "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (f.name() == bhttp::field::host) req.host = std::string(f.value());
    }
    if (auto len = parser.content_length()) req.contentLength = *len;
    req.chunked = parser.chunked();
    req.remoteAddr = remoteAddr_;
    req.peerProcessId = peer_;
    req.peerSocket = sock_.native_handle();
    req.acceptedAt = acceptedAt_;
    req.done = std::make_shared<LifetimeSignal>();
    if (body != nullptr) {
      req.readBody = [body](char* out, std::size_t size) { return body->Read(out, size); };
      req.watchRest = [body] { body->HandOver(); };
    } else {
      req.readBody = [](char*, std::size_t) -> util::Result<std::size_t> { return std::size_t{0}; };
    }
    return req;
  }

  // Runs the request's handler while its signal is armed, then fires the
  // signal; false after a fault, which closes the connection without an
  // answer.
  bool Dispatch(Request& req, Response& res) {
    signal_ = req.done;
    peerClosed_ = false;
    notFound_ = false;
    const bool ok = RunHandler(req, res);
    StopWatching();
    req.done->Fire();
    signal_.reset();
    return ok;
  }

  // Runs the route's handler, or answers 404; false after a fault.
  bool RunHandler(Request& req, Response& res) {
    try {
      if (const Router::Route* route = router_->Find(req.path)) {
        route->handler(req, res);
      } else {
        res.status = 404;
        res.body = "404 page not found\n";
        notFound_ = true;
      }
      return true;
    } catch (const std::exception& e) {
      const auto* fault = dynamic_cast<const util::Fault*>(&e);
      util::log::Print("http: panic serving " + remoteAddr_ + ": " + e.what() + "\n" +
                       (fault != nullptr ? fault->Trace() : os::CurrentStackTrace()));
      return false;
    }
  }

  // Reads a short unread body to its end so that the connection stays
  // usable; false when it cannot (too long, broken, or never sent because
  // the client still waits for "100 Continue").
  bool Drain(BodyReader& body, bool watched) {
    if (body.Done()) return true;
    // After the watch, the rest of the body is not waited for: the client
    // may never send it.
    if (watched || body.Failed() || body.Unrequested()) return false;
    std::size_t discarded = 0;
    char scratch[8192];
    while (!body.Done() && discarded < kMaxDiscard) {
      auto r = body.Read(scratch, sizeof scratch);
      if (!r) return false;
      discarded += *r;
    }
    return body.Done();
  }

  // The answer's bytes. The not-found answer is the HTTP layer's own, with
  // its nosniff header. The method is not looked at, except that HEAD gets
  // no body.
  std::string Answer(const Response& r, const Parser::value_type& msg, bool keepAlive) const {
    bhttp::response<bhttp::string_body> res;
    res.version(msg.version() == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(r.status));
    const bool bodyless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!bodyless && !r.body.empty()) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      if (notFound_) res.set("X-Content-Type-Options", "nosniff");
    }
    res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    if (!bodyless) {
      res.body() = r.body;
      res.content_length(r.body.size());
    }
    res.keep_alive(keepAlive);
    // An answer to HEAD has the headers a GET would get, and no body.
    const bool headOnly = msg.method() == bhttp::verb::head;
    bhttp::response_serializer<bhttp::string_body> sr(res);
    sr.split(headOnly);
    std::string out;
    boost::system::error_code ec;
    while (!ec && !(headOnly ? sr.is_header_done() : sr.is_done())) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        const std::size_t before = out.size();
        for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(out.size() - before);
      });
    }
    return out;
  }

  bool WriteResponse(const Response& r, const Parser::value_type& msg, bool keepAlive) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(Answer(r, msg, keepAlive)), ec);
    return !ec;
  }

  // From the moment the handler has read what it needs of the body until
  // it returns, the loop reads the rest of the body and drops it, then
  // keeps reading what follows (the next requests of a pipelining client,
  // kept for the next turn) until the connection is found closed: that
  // fires the request's signal at once. Whatever bytes are buffered or
  // follow, the signal fires on hang-up.
  // True when the watch began. The watch's state (`stopAsked_`,
  // `watchEnded_`, what the reads set) is the loop's while it runs.
  bool StartWatching(BodyReader& body) {
    if (watching_ || !signal_) return false;
    watching_ = true;
    stopAsked_ = false;
    watchEnded_ = false;
    stopped_ = std::make_shared<LifetimeSignal>();
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
    body.DropRestAsync({scratch_.get(), kScratch}, stopAsked_, [this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return WatchEnded();
      if (ec && !IsStreamError(ec)) {
        // A body that is not valid HTTP: what follows cannot be told from
        // it, so it is dropped, and the connection ends after the answer.
        overflowed_ = true;
      } else if (ec) {
        Closed();
        return WatchEnded();
      }
      WatchAfterBody();
    });
    return true;
  }

  void WatchAfterBody() {
    if (stopAsked_) return WatchEnded();
    if (!overflowed_ && buf_.size() >= kMaxPipelined) overflowed_ = true;
    auto into = overflowed_ ? asio::mutable_buffer(scratch_.get(), kScratch) : buf_.prepare(kScratch);
    sock_.async_read_some(into, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return WatchEnded();
      if (ec || n == 0) {
        Closed();
        return WatchEnded();
      }
      // Read bytes are kept even when the watch is stopping: they may be
      // the next request.
      if (!overflowed_) buf_.commit(n);
      WatchAfterBody();
    });
  }

  void Closed() {
    peerClosed_ = true;
    if (signal_) signal_->Fire();
  }

  // A failure of the connection itself, as opposed to bytes that are not
  // valid HTTP.
  static bool IsStreamError(const boost::system::error_code& ec) {
    return ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
           ec == bhttp::error::end_of_stream ||
           ec == bhttp::error::partial_message;
  }

  // The watch reads no more. Its end and the request to stop meet on the
  // loop, in either order; the stop is complete when both happened.
  void WatchEnded() {
    watchEnded_ = true;
    if (stopAsked_) stopped_->Fire();
  }

  // Ends the watch and waits until the loop has let go of the connection.
  void StopWatching() {
    if (!watching_) return;
    asio::post(loop_->Context(), [this] {
      stopAsked_ = true;
      if (watchEnded_) return stopped_->Fire();
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    });
    stopped_->Wait();
    watching_ = false;
  }

  // Declared first: the socket is the loop's and goes before it.
  std::shared_ptr<Loop> loop_;
  // The loop runs while a connection lives, also while none of its
  // operations is pending (its request is being handled).
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Socket sock_;
  std::shared_ptr<const Router> router_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string remoteAddr_;
  util::Result<std::uint32_t> peer_ = 0;
  os::ProcessTime acceptedAt_ = 0;
  std::shared_ptr<LifetimeSignal> signal_;
  bool watching_ = false;  // a watch runs on the loop
  std::atomic<bool> stopAsked_{false};
  bool watchEnded_ = false;
  std::shared_ptr<LifetimeSignal> stopped_;  // fires when the watch has stopped
  // Set by the watch: the client closed its connection; the bytes that
  // followed the request were too many to keep, or the body was broken.
  bool peerClosed_ = false;
  bool overflowed_ = false;
  bool notFound_ = false;
  // Where the watch drops bytes; made when first needed, so that idle
  // connections cost nothing for it.
  static constexpr std::size_t kScratch = 16384;
  std::unique_ptr<char[]> scratch_;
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
  auto started = Loop::Start();
  if (!started) return util::Error::Wrap("serve unix " + path, started.error());
  const std::shared_ptr<Loop> loop = std::move(*started);
  auto release = util::scope_exit([&] { loop->Release(); });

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
          retryLater(util::Error::Wrap("accept unix " + path, NetError(ec)).Message());
          return;
        }
        end = util::Error::Wrap("accept unix " + path, NetError(ec));
        return;
      }
      delay = 0ms;
      std::make_shared<Connection>(loop, std::move(sock), router_)->Next();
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
