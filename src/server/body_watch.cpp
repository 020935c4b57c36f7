#include "server/connection.h"

namespace server::http {

bool Connection::StartWatching(BodyReader& body) {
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

void Connection::WatchAfterBody() {
  if (stopAsked_) return WatchEnded();
  if (!overflowed_ && buf_.size() >= kMaxPipelined) overflowed_ = true;
  auto into = overflowed_ ? asio::mutable_buffer(scratch_.get(), kScratch) : buf_.prepare(kScratch);
  sock_.async_read_some(into, InOwnMemory([this](const boost::system::error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return WatchEnded();
    if (ec || n == 0) {
      Closed();
      return WatchEnded();
    }
    // Read bytes are kept even when the watch is stopping: they may be
    // the next request.
    if (!overflowed_) buf_.commit(n);
    WatchAfterBody();
  }));
}

void Connection::Closed() {
  peerClosed_ = true;
  if (signal_) signal_->Fire();
}

bool Connection::IsStreamError(const boost::system::error_code& ec) {
  return ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
         ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

void Connection::WatchEnded() {
  watchEnded_ = true;
  if (stopAsked_) stopped_->Fire();
}

void Connection::StopWatching() {
  if (!watching_) return;
  PostToLoop([this] {
    stopAsked_ = true;
    if (watchEnded_) return stopped_->Fire();
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  });
  stopped_->Wait();
  watching_ = false;
}

}  // namespace server::http
