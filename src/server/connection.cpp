#include "server/connection.h"

#include <exception>
#include <utility>

#include "os/process.h"
#include "os/socket.h"
#include "os/thread.h"
#include "os/trace.h"
#include "server/reactor_records.h"
#include "util/fault.h"
#include "util/log.h"

namespace server::http {

util::Result<std::shared_ptr<Loop>> Loop::Start() {
  Disposal::Process().Start();
  auto loop = std::make_shared<Loop>();
  ReserveReactorRecords(loop->ioc_, kReservedReactorRecords);
  TRY(os::StartDetachedThread([loop] { loop->Run(); }));
  return loop;
}

void Loop::Run() {
  // An exception from a completion handler leaves run(); it is logged and the loop goes on, since
  // the other connections depend on this thread too. A normal return means no work is left.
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

Connection::Connection(std::shared_ptr<Loop> loop, Socket sock, std::shared_ptr<const Router> router,
                       std::shared_ptr<UserCounts> load, std::unique_ptr<UserSlot> slot,
                       util::Result<std::uint32_t> peer, os::ProcessTime acceptedAt)
    : loop_(std::move(loop)), work_(loop_->Context().get_executor()), sock_(std::move(sock)),
      router_(std::move(router)), load_(std::move(load)), slot_(std::move(slot)), user_(slot_->User()),
      headTimer_(loop_->Context()), peer_(std::move(peer)), acceptedAt_(acceptedAt) {
  // The head's first read takes the buffer's room as it is (at least 512
  // bytes): made here, not on the loop.
  buf_.reserve(kFirstRead);
  remoteAddr_ = RemoteAddress(sock_);
  // The peer is opened at once and held with the connection: from here on
  // its id stands for the process that connected.
  peerProcess_ = OpenPeerProcess(peer_, sock_.native_handle(), acceptedAt_);
  loop_->Opened();
}

Disposal& Disposal::Process() {
  // Never destroyed: connections may still end while the process ends.
  static auto* const disposal = new Disposal;
  return *disposal;
}

void Disposal::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  running_ = os::StartDetachedThread([this] { Run(); }).has_value();
  owner_ = os::CurrentProcessId();
}

void Disposal::Destroy(Connection* conn) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (running_ && os::CurrentProcessId() == owner_) {
      wake = pending_.empty();
      pending_.push_back(conn);
      conn = nullptr;
    }
  }
  if (wake) wake_.notify_one();
  delete conn;
}

void Disposal::Run() {
  std::vector<Connection*> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !pending_.empty(); });
      batch.swap(pending_);
    }
    for (Connection* conn : batch) delete conn;
    batch.clear();
  }
}

std::shared_ptr<Connection> Connection::Make(std::shared_ptr<Loop> loop, Socket sock,
                                             std::shared_ptr<const Router> router, std::shared_ptr<UserCounts> load,
                                             std::unique_ptr<UserSlot> slot, util::Result<std::uint32_t> peer,
                                             os::ProcessTime acceptedAt) {
  auto* conn = new Connection(std::move(loop), std::move(sock), std::move(router), std::move(load), std::move(slot),
                              std::move(peer), acceptedAt);
  return std::shared_ptr<Connection>(conn, [](Connection* c) {
    if (c->loop_->Context().get_executor().running_in_this_thread()) return Disposal::Process().Destroy(c);
    delete c;
  });
}

void Connection::Next() {
  waitingHead_ = true;
  headLate_ = false;
  headTimer_.expires_after(kHeadTimeLimit);
  headTimer_.async_wait(InOwnMemory([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->HeadLate();
  }));
  parser_.emplace();
  parser_->header_limit(kMaxHeadBytes);
  parser_->body_limit(boost::none);
  bhttp::async_read_header(sock_, buf_, *parser_,
                           InOwnMemory([self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->HeadRead(ec);
                           }));
}

void Connection::HeadRead(const boost::system::error_code& ec) {
  waitingHead_ = false;
  headTimer_.cancel();
  if (ec) return Refuse(ec);
  if (AnswerAtOnce()) return;
  // A request of its own thread counts against its user's bound.
  if (!load_->Add(user_, 1)) return WriteOnLoop(BusyAnswer(), false);
  serving_ = shared_from_this();
  auto started = os::HandToThread([conn = this] {
    const std::shared_ptr<Connection> self = std::move(conn->serving_);
    const bool keep = self->ServeOne();
    self->load_->Add(self->user_, -1);
    // The next head is read on the loop: this thread may end before it comes.
    if (keep) return self->PostToLoop([self] { self->Next(); });
    self->End();
  });
  if (!started) {
    serving_.reset();
    load_->Add(user_, -1);
    util::log::Print("http: cannot serve a connection: " + started.error().Message());
    End();
  }
}

bool Connection::AnswerAtOnce() {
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
  AnswerInto(answer_, res, parser.get(), keepAlive);
  WriteAnswerOnLoop(keepAlive);
  return true;
}

void Connection::HeadLate() {
  // A head that came at the same moment was already taken.
  if (!waitingHead_) return;
  headLate_ = true;
  boost::system::error_code ignored;
  sock_.cancel(ignored);
}

void Connection::Refuse(const boost::system::error_code& ec) {
  // got_some() adds 1 once the parser has taken a byte, so the sum is 0 only if nothing of a head
  // came. An idle connection that times out gives 0 + 0 and is closed silently; a single byte sent
  // earns the 408.
  if (headLate_ && buf_.size() + parser_->got_some() > 0) {
    return WriteOnLoop(ProtocolError(asio::error::timed_out), false);
  }
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || buf_.size() + parser_->got_some() == 0) {
    return End();
  }
  WriteOnLoop(ProtocolError(ec), false);
}

void Connection::End() {
  boost::system::error_code ignored;
  sock_.shutdown(Socket::shutdown_both, ignored);
  sock_.close(ignored);
}

bool Connection::ServeOne() {
  Parser& parser = *parser_;
  const auto& msg = parser.get();
  BodyReader reader(sock_, buf_, parser, ExpectsContinue(msg));
  HandlerBody body(*this, reader);
  Request req = Describe(parser, &body);
  Response res;
  if (!Dispatch(req, res)) return false;
  // Drain stands last because it may read from the socket, which is pointless once the connection
  // is to close anyway.
  const bool keepAlive = msg.keep_alive() && !peerClosed_ && !overflowed_ && Drain(reader, body.Watched());
  return WriteResponse(res, msg, keepAlive) && keepAlive;
}

bool Connection::Dispatch(Request& req, Response& res) {
  signal_ = req.done;
  peerClosed_ = false;
  notFound_ = false;
  const bool ok = RunHandler(req, res);
  // The loop must be done with signal_ and the watch's flags before signal_ is reset here and
  // ServeOne reads the flags.
  StopWatching();
  req.done->Fire();
  signal_.reset();
  return ok;
}

bool Connection::RunHandler(Request& req, Response& res) {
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
    // A Fault brings its own trace; for other exceptions the stack is taken here, where they are
    // caught.
    const auto* fault = dynamic_cast<const util::Fault*>(&e);
    util::log::Print("http: panic serving " + remoteAddr_ + ": " + e.what() + "\n" +
                     (fault != nullptr ? fault->Trace() : os::CurrentStackTrace()));
    return false;
  }
}

}  // namespace server::http
