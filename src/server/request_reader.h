// Reading the requests of the HTTP server (http.h): the path of a request
// target, the body read through the request's parser, and the limits on
// what is kept and what is dropped.
#pragma once

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/socket.h"
#include "protocol/neterror.h"
#include "server/http.h"
#include "util/error.h"

namespace server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

// The path of a request target: origin form "/a?b" gives "/a"; absolute
// form "http://host/a" gives "/a".
std::string TargetPath(std::string_view target);

// How much of an unread request body is read and thrown away to keep the
// connection usable; a longer rest closes the connection instead.
constexpr std::size_t kMaxDiscard = 256 * 1024;
// How many bytes that follow a request (the next requests of a pipelining
// client) are kept while its handler works: a small queue, some hundred
// heads; beyond that they are dropped and the connection ends after the
// answer. (At kMaxRequestsPerUser requests of one user being handled, the
// queues hold 4 MiB at most.)
constexpr std::size_t kMaxPipelined = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// How long a request's head may take to arrive once the connection waits
// for it (an idle kept-alive connection is closed then), and its body once
// the head has come: a client cannot hold the service's resources by
// sending slowly or not at all. A head cut short by the limit gets
// "408 Request Timeout"; a body, 400 with kBodyLateText.
inline constexpr std::chrono::seconds kHeadTimeLimit{10};
inline constexpr std::chrono::seconds kBodyTimeLimit{10};
inline constexpr std::string_view kBodyLateText = "read request body: not complete within 10s";

// How long the service waits for an answer (or a "100 Continue") to be
// written: a client that does not read its answers loses its connection
// then. Its pipelined requests wait unread meanwhile: the next head is read
// only once the answer before it is written.
inline constexpr std::chrono::seconds kAnswerTimeLimit{10};

// Writes all of `bytes` to `sock` from a request's thread within
// kAnswerTimeLimit; false when the client did not take them in time or the
// connection failed (answer.cpp).
bool WriteWithin(Socket& sock, std::string_view bytes);

// The connection as Beast reads a body from it on a request's thread: a
// read waits for bytes until the deadline at most, then fails with
// timed_out.
class DeadlineReadStream {
 public:
  using executor_type = Socket::executor_type;

  DeadlineReadStream(Socket& sock, std::chrono::steady_clock::time_point deadline)
      : sock_(sock), deadline_(deadline) {}

  executor_type get_executor() { return sock_.get_executor(); }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    auto ready = os::WaitSocketReadable(sock_.native_handle(), std::max(left, std::chrono::milliseconds(0)));
    if (ready && !*ready) {
      ec = asio::error::timed_out;
      return 0;
    }
    return sock_.read_some(buffers, ec);
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Socket& sock_;
  std::chrono::steady_clock::time_point deadline_;
};

// The body of one request, read through the request's parser: by the
// handler, synchronously, and afterwards by the connection's watcher, which
// reads and drops the rest. Only one of them reads at a time.
class BodyReader {
 public:
  BodyReader(Socket& sock, beast::flat_buffer& buf, Parser& parser, bool expectContinue)
      : sock_(sock), buf_(buf), parser_(parser), expectContinue_(expectContinue),
        deadline_(std::chrono::steady_clock::now() + kBodyTimeLimit) {}

  // Up to `size` bytes of the body; 0 at its end. The first read answers
  // "100 Continue" to a client that waits for it. Bytes that have not come
  // kBodyTimeLimit after the head fail the read with kBodyLateText.
  util::Result<std::size_t> Read(char* out, std::size_t size) {
    if (parser_.is_done()) return std::size_t{0};
    if (failed_) return util::Fail(ReadError(*failed_));
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      (void)WriteWithin(sock_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    DeadlineReadStream stream(sock_, deadline_);
    while (true) {
      boost::system::error_code ec;
      Point(out, size);
      bhttp::read_some(stream, buf_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = ec;
        return util::Fail(ReadError(ec));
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
  static util::Error ReadError(const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out) return util::Error::New(std::string(kBodyLateText));
    return protocol::NetError(ec);
  }

  void Point(char* out, std::size_t size) {
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
  }

  Socket& sock_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  const bool expectContinue_;
  const std::chrono::steady_clock::time_point deadline_;
  bool sentContinue_ = false;
  std::optional<boost::system::error_code> failed_;
};

}  // namespace server::http
