#include "server/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <chrono>
#include <string_view>

#include "os/socket.h"
#include "util/scope.h"

namespace server::http {

namespace {

// An answer of the server's own, after which the connection ends. It has
// the headers of every answer (Date, Content-Length).
std::string ClosingAnswer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " +
         HttpDate(std::chrono::system_clock::now()) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

std::string ProtocolError(const boost::system::error_code& ec) {
  const std::string text = ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large"
                           : ec == asio::error::timed_out  ? "408 Request Timeout"
                                                           : "400 Bad Request";
  return ClosingAnswer(text, text);
}

std::string BusyAnswer() {
  return ClosingAnswer("429 Too Many Requests",
                       "too many requests of this user at once (" + std::to_string(kMaxRequestsPerUser) + ")");
}

std::string ConnectionsAnswer() {
  return ClosingAnswer("429 Too Many Requests", "too many connections of this user at once (" +
                                                    std::to_string(kMaxConnectionsPerUser) + ")");
}

bool WriteWithin(Socket& sock, std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeLimit;
  boost::system::error_code ec;
  // Written without blocking, so that the wait for room has its limit.
  sock.non_blocking(true, ec);
  if (ec) return false;
  auto blocking = util::scope_exit([&] {
    boost::system::error_code ignored;
    sock.non_blocking(false, ignored);
  });
  while (!bytes.empty()) {
    const std::size_t n = sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      if (!os::WaitSocketWritable(sock.native_handle(), left)) return false;
      continue;
    }
    if (ec) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

namespace {

// The Date header's value now, made once a second on each thread that asks,
// into room of the thread's own that takes no heap memory (a thread kept
// for requests owns nothing on the heap between them).
std::string_view DateNow() {
  thread_local std::chrono::system_clock::time_point at;
  thread_local std::array<char, 40> text;
  thread_local std::size_t length = 0;
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (length == 0 || second != at) {
    const std::string made = HttpDate(second);
    length = std::min(made.size(), text.size());
    std::copy_n(made.data(), length, text.data());
    at = second;
  }
  return {text.data(), length};
}

}  // namespace

void Connection::AnswerInto(std::string& out, const Response& r, const Parser::value_type& msg, bool keepAlive) const {
  // A 204 of the handler's without headers of its own (the answer to
  // /ping) is written here as Beast writes it, without making a message:
  // the connections' loop answers it, and takes no lock of the heap for it
  // once the buffer has its size.
  if (r.status != 204 || !r.headers.empty()) {
    out = Answer(r, msg, keepAlive);
    return;
  }
  const bool old = msg.version() == 10;
  out.clear();
  out.append(old ? "HTTP/1.0 204 No Content\r\nDate: " : "HTTP/1.1 204 No Content\r\nDate: ");
  out.append(DateNow());
  out.append("\r\n");
  if (old && keepAlive) out.append("Connection: keep-alive\r\n");
  if (!old && !keepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
}

std::string Connection::Answer(const Response& r, const Parser::value_type& msg, bool keepAlive) const {
  bhttp::response<bhttp::string_body> res;
  res.version(msg.version() == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(r.status));
  const bool bodyless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!bodyless && !r.body.empty()) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (notFound_) res.set("X-Content-Type-Options", "nosniff");
  }
  res.set(bhttp::field::date, DateNow());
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

bool Connection::WriteResponse(const Response& r, const Parser::value_type& msg, bool keepAlive) {
  return WriteWithin(sock_, Answer(r, msg, keepAlive));
}

void Connection::WriteOnLoop(std::string bytes, bool keepAlive) {
  answer_ = std::move(bytes);
  WriteAnswerOnLoop(keepAlive);
}

void Connection::WriteAnswerOnLoop(bool keepAlive) {
  // A client that does not take its answer in time: closing the connection
  // ends the write.
  headTimer_.expires_after(kAnswerTimeLimit);
  headTimer_.async_wait(InOwnMemory([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->End();
  }));
  asio::async_write(sock_, asio::buffer(answer_),
                    InOwnMemory([self = shared_from_this(), keepAlive](const boost::system::error_code& ec, std::size_t) {
                      self->headTimer_.cancel();
                      if (!ec && keepAlive) return self->Next();
                      self->End();
                    }));
}

}  // namespace server::http
