// The inside of the HTTP server (http.h): the connections' event loop and
// one accepted connection. http.cpp accepts; connection.cpp reads the
// request heads and runs the handlers; request_reader.cpp reads requests
// and their bodies; body_watch.cpp watches a connection while its handler
// runs; answer.cpp writes the answers.
#pragma once

#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"
#include "server/http.h"
#include "server/request_reader.h"
#include "server/user_counts.h"
#include "util/error.h"

namespace server::http {

// What the server answers itself to a request that is not valid HTTP (or,
// for timed_out, whose head did not come in time).
std::string ProtocolError(const boost::system::error_code& ec);

// How many requests one user may have served at once (read, handled, a
// program running for it); more are answered kBusyAnswer at once.
inline constexpr int kMaxRequestsPerUser = 64;
// The answer to a request beyond that bound; the connection then ends.
std::string BusyAnswer();

// How many connections one user may hold open at once. Counted as a
// connection is accepted, before anything is kept for it (its peer's
// process is not opened, no buffer is made): one more is answered
// ConnectionsAnswer and closed at once. Each connection costs the service
// two descriptors (the socket, the peer's process), its head (at most
// kMaxHeadBytes; 1 KiB of room and the 1.5 KiB of its handlers' memory are
// made at once) and the kernel's socket buffers, so one user's share of
// all three stays small; a client needs one connection per exec it runs.
inline constexpr int kMaxConnectionsPerUser = 512;
std::string ConnectionsAnswer();

// The most bytes a request's head may take (request line and header
// fields); a longer one is answered 431 and the connection ends. The heads
// of this protocol are a few hundred bytes (the product's client sends
// under 200), so 8 KiB, the line limit of common servers, leaves room for
// any HTTP client and keeps the unfinished heads of one user's connections
// within kMaxConnectionsPerUser * 8 KiB (4 MiB).
inline constexpr std::size_t kMaxHeadBytes = 8192;

// The connections' event loop: one thread that waits for the request heads
// of every connection between requests, and runs the watches of requests
// being handled. A connection gets a thread of its own only for the time
// its handler runs, so idle connections and half-sent heads cost a
// descriptor and a buffer, not a thread. The loop ends when the server has
// stopped accepting and its last connection has closed.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  static util::Result<std::shared_ptr<Loop>> Start();

  asio::io_context& Context() { return ioc_; }

  // Counts the connections open. When the last connection open ends and
  // kBurst or more were opened since the heap last gave its pages back (a
  // burst at once, or many one after the other), the heap gives its free
  // pages back: the blocks of those connections were freed between
  // longer-lived ones (the reactor keeps a record per descriptor it has
  // seen), and glibc returns only what lies at an arena's top by itself.
  void Opened() {
    ++open_;
    ++opened_;
  }
  void Closed() {
    if (--open_ == 0 && opened_.load() >= kBurst) {
      opened_ = 0;
      os::TrimFreedMemory();
    }
  }

  // The server accepts no more: the loop ends once its connections have.
  void Release() {
    asio::post(ioc_, [self = shared_from_this()] { self->work_.reset(); });
  }

 private:
  void Run();

  static constexpr int kBurst = 64;
  std::atomic<int> open_{0};
  std::atomic<int> opened_{0};
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
};

// Memory for the handlers of one connection's operations on the loop (the
// wait for its head and its timer, the answer's write, the watch's reads)
// and of the hops between a request's thread and the loop. Taken from the
// heap, each such handler took the heap's lock while a burst's request
// threads held it: a burst keeps hundreds of operations pending at once,
// more than the loop's caches of freed blocks hold, and a hop's handler is
// made on one thread and freed on the other, so neither thread's cache
// keeps it. This memory is made with the connection, on the thread that
// sets it up. The slots are few, as a connection has few operations
// pending at once; a handler that does not fit, or comes while all slots
// are taken, gets its memory from the heap.
class HopMemory {
 public:
  void* Allocate(std::size_t size) {
    if (size <= kSlotSize) {
      for (Slot& slot : slots_) {
        if (!slot.taken.exchange(true, std::memory_order_acquire)) return slot.bytes;
      }
    }
    return ::operator new(size);
  }
  void Deallocate(void* p) {
    for (Slot& slot : slots_) {
      if (p == slot.bytes) return slot.taken.store(false, std::memory_order_release);
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kSlotSize = 384;
  struct Slot {
    alignas(std::max_align_t) unsigned char bytes[kSlotSize];
    std::atomic<bool> taken{false};
  };
  Slot slots_[4];
};

// The allocator of a hop's handler (asio::bind_allocator). It holds the
// memory it hands out, so that a handler destroyed without being run (the
// loop's end) gives it back to memory still there.
template <typename T>
class HopAllocator {
 public:
  using value_type = T;
  explicit HopAllocator(std::shared_ptr<HopMemory> memory) : memory_(std::move(memory)) {}
  template <typename U>
  HopAllocator(const HopAllocator<U>& other) : memory_(other.memory_) {}

  T* allocate(std::size_t n) {
    if (alignof(T) > alignof(std::max_align_t)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(memory_->Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (alignof(T) > alignof(std::max_align_t)) return std::allocator<T>().deallocate(p, n);
    memory_->Deallocate(p);
  }

  template <typename U>
  bool operator==(const HopAllocator<U>& other) const {
    return memory_ == other.memory_;
  }

 private:
  template <typename U>
  friend class HopAllocator;
  std::shared_ptr<HopMemory> memory_;
};

class Connection;

// Destroys the connections whose last holder lets go of them on the loop,
// on a thread of its own. A connection's blocks were made on other threads
// (its set-up, its requests' threads), so freeing them fills the loop's own
// cache of the heap and then takes the heap's lock for each, while a
// burst's request threads hold it: ending the connections of a burst of
// 500 `exec`s was most of the loop's waiting. The thread is started with
// the first loop (Start) and never ends; before it runs, or where it cannot
// start, connections are destroyed where they are let go of.
class Disposal {
 public:
  static Disposal& Process();

  // Starts the thread, once.
  void Start();

  // Destroys `conn` soon, on the disposal's thread.
  void Destroy(Connection* conn);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Connection*> pending_;
  bool started_ = false;
  bool running_ = false;
  // The process that started the thread: a child made by fork has none.
  std::uint32_t owner_ = 0;
};

// One accepted connection. Its request heads are read on the loop; each
// request is dispatched, its short unread body drained and its answer
// written synchronously on a thread of its own (os::HandToThread,
// which may hand it to a thread kept from an earlier request), which then
// hands the connection back to the loop for the next head (the read is
// posted to the loop, never started on the request's thread). A request
// without a body for a route that answers at once (GET /ping) is answered
// on the loop itself.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `slot` counts the connection against its user's bound of connections
  // (kMaxConnectionsPerUser) for as long as it lives; `peer` is the peer's
  // process id as the connection was accepted at `acceptedAt`.
  Connection(std::shared_ptr<Loop> loop, Socket sock, std::shared_ptr<const Router> router,
             std::shared_ptr<UserCounts> load, std::unique_ptr<UserSlot> slot, util::Result<std::uint32_t> peer,
             os::ProcessTime acceptedAt);
  // A connection as above, destroyed through Disposal when its last
  // holder lets go of it on the loop.
  static std::shared_ptr<Connection> Make(std::shared_ptr<Loop> loop, Socket sock,
                                          std::shared_ptr<const Router> router, std::shared_ptr<UserCounts> load,
                                          std::unique_ptr<UserSlot> slot, util::Result<std::uint32_t> peer,
                                          os::ProcessTime acceptedAt);
  ~Connection() { loop_->Closed(); }

  // Waits on the loop for the next request's head. Called on the loop only:
  // on Windows all I/O that a thread started is cancelled when the thread
  // ends (WSARecv: "pending asynchronous operations can fail if the thread
  // is closed before the operations complete"), and a request's thread may
  // end as soon as it has handed the connection back.
  void Next();

 private:
  // connection.cpp: the connection's turns on the loop and on a request's thread.

  // On the loop: a head arrived, or the connection ended before one did.
  void HeadRead(const boost::system::error_code& ec);

  // On the loop: the head has not come within kHeadTimeLimit; the wait for
  // it is cancelled (a head begun then gets 408, see Refuse).
  void HeadLate();

  // On the loop: a request without a body, for a route that answers at
  // once, is answered here, without a thread; false for any other request.
  bool AnswerAtOnce();

  // On the loop: bytes that are not a request get the server's own answer;
  // then (or at the connection's end) the connection is closed.
  void Refuse(const boost::system::error_code& ec);

  void End();

  // Serves the request whose head was read; false when the connection is
  // to be closed.
  bool ServeOne();

  // Runs the request's handler while its signal is armed, then fires the
  // signal; false after a fault, which closes the connection without an
  // answer.
  bool Dispatch(Request& req, Response& res);

  // Runs the route's handler, or answers 404; false after a fault.
  bool RunHandler(Request& req, Response& res);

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

  // request_reader.cpp: the request as handlers see it, and what is left of its body.

  // The client waits for "100 Continue" before it sends the body.
  static bool ExpectsContinue(const Parser::value_type& msg);

  // The request as handlers see it, its body read through `body` (none
  // when null).
  Request Describe(const Parser& parser, HandlerBody* body);

  // Reads a short unread body to its end so that the connection stays
  // usable; false when it cannot (too long, broken, or never sent because
  // the client still waits for "100 Continue").
  bool Drain(BodyReader& body, bool watched);

  // answer.cpp: the answer's bytes, written on the request's thread or on the loop.

  // The answer's bytes. The not-found answer is the HTTP layer's own, with
  // its nosniff header. The method is not looked at, except that HEAD gets
  // no body.
  std::string Answer(const Response& r, const Parser::value_type& msg, bool keepAlive) const;

  // The answer's bytes into `out`, whose room is kept from the answers
  // before: a 204 without headers of the handler's (GET /ping) is made
  // there directly, any other answer by Answer.
  void AnswerInto(std::string& out, const Response& r, const Parser::value_type& msg, bool keepAlive) const;

  bool WriteResponse(const Response& r, const Parser::value_type& msg, bool keepAlive);

  // On the loop: writes `bytes`, then waits for the next head when
  // `keepAlive` and the write succeeded, or closes the connection; the
  // connection is closed too when the client has not taken the answer
  // within kAnswerTimeLimit.
  void WriteOnLoop(std::string bytes, bool keepAlive);
  // The same for the bytes in answer_.
  void WriteAnswerOnLoop(bool keepAlive);

  // body_watch.cpp: the connection watched for its closing while a handler runs.

  // From the moment the handler has read what it needs of the body until
  // it returns, the loop reads the rest of the body and drops it, then
  // keeps reading what follows (the next requests of a pipelining client,
  // kept for the next turn) until the connection is found closed: that
  // fires the request's signal at once. Whatever bytes are buffered or
  // follow, the signal fires on hang-up.
  // True when the watch began. The watch's state (`stopAsked_`,
  // `watchEnded_`, what the reads set) is the loop's while it runs.
  bool StartWatching(BodyReader& body);

  void WatchAfterBody();

  void Closed();

  // A failure of the connection itself, as opposed to bytes that are not
  // valid HTTP.
  static bool IsStreamError(const boost::system::error_code& ec);

  // The watch reads no more. Its end and the request to stop meet on the
  // loop, in either order; the stop is complete when both happened.
  void WatchEnded();

  // Ends the watch and waits until the loop has let go of the connection.
  void StopWatching();

  // `handler` with the connection's own memory for its operation.
  template <typename Handler>
  auto InOwnMemory(Handler handler) {
    return asio::bind_allocator(HopAllocator<void>(hop_), std::move(handler));
  }

  // `handler` run on the loop, posted from a request's thread.
  template <typename Handler>
  void PostToLoop(Handler handler) {
    asio::post(loop_->Context(), InOwnMemory(std::move(handler)));
  }

  // Declared first: the socket is the loop's and goes before it.
  std::shared_ptr<Loop> loop_;
  // The loop runs while a connection lives, also while none of its
  // operations is pending (its request is being handled).
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Socket sock_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<UserCounts> load_;
  std::unique_ptr<UserSlot> slot_;
  std::string user_;  // the peer's user, by which its requests are counted
  // The time limit of the head being waited for, or of the answer being
  // written on the loop (the loop's; never both at once).
  asio::steady_timer headTimer_;
  bool waitingHead_ = false;
  bool headLate_ = false;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  // The answer being written on the loop (the loop's; one at a time).
  std::string answer_;
  std::string remoteAddr_;
  util::Result<std::uint32_t> peer_ = 0;
  os::ProcessTime acceptedAt_ = 0;
  util::Result<std::shared_ptr<const os::ClientProcess>> peerProcess_;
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
  // The room the buffer has from the start, for the first head.
  static constexpr std::size_t kFirstRead = 1024;
  std::unique_ptr<char[]> scratch_;
  // The memory of the connection's handlers.
  std::shared_ptr<HopMemory> hop_ = std::make_shared<HopMemory>();
  // The connection, kept alive while a request's thread serves it: the
  // body handed to that thread holds a plain pointer, which the thread's
  // pool keeps without taking memory of the heap for it.
  std::shared_ptr<Connection> serving_;
};

}  // namespace server::http
