/*
 * Turns a parsed request head into the Request that handlers see, and afterwards decides whether
 * the connection can be used again. Describe ties the request to the connection's peer and to its
 * body. Drain returns true only when the body has been read to its end, because the next request
 * starts there.
 */
#include "server/connection.h"

#include <algorithm>

#include "util/ascii.h"

namespace server::http {

std::string TargetPath(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.substr(0, 1) != "/") {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

bool Connection::ExpectsContinue(const Parser::value_type& msg) {
  return std::any_of(msg.begin(), msg.end(), [](const auto& f) {
    return f.name() == bhttp::field::expect && util::EqualFoldAscii(f.value(), "100-continue");
  });
}

Request Connection::Describe(const Parser& parser, HandlerBody* body) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = TargetPath(req.target);
  req.proto = "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // If Host is repeated, the last value is kept here, while `headers` holds them all.
    if (f.name() == bhttp::field::host) req.host = std::string(f.value());
  }
  if (auto len = parser.content_length()) req.contentLength = *len;
  req.chunked = parser.chunked();
  req.remoteAddr = remoteAddr_;
  req.peerProcessId = peer_;
  req.peerUser = user_;
  req.peerSocket = sock_.native_handle();
  req.acceptedAt = acceptedAt_;
  req.peerProcess = peerProcess_;
  req.done = std::make_shared<LifetimeSignal>();
  if (body != nullptr) {
    // Both functions hold the bare pointer, so the body must outlive every call to them.
    req.readBody = [body](char* out, std::size_t size) { return body->Read(out, size); };
    req.watchRest = [body] { body->HandOver(); };
  } else {
    // Without a body each read reports the end at once, and watchRest keeps its default, which
    // does nothing.
    req.readBody = [](char*, std::size_t) -> util::Result<std::size_t> { return std::size_t{0}; };
  }
  return req;
}

bool Connection::Drain(BodyReader& body, bool watched) {
  if (body.Done()) return true;
  // After the watch, the rest of the body is not waited for: the client
  // may never send it.
  if (watched || body.Failed() || body.Unrequested()) return false;
  std::size_t discarded = 0;
  char scratch[8192];
  // The limit is checked between reads, so the total can pass 262144 bytes by at most 8191.
  while (!body.Done() && discarded < kMaxDiscard) {
    auto r = body.Read(scratch, sizeof scratch);
    if (!r) return false;
    discarded += *r;
  }
  return body.Done();
}

}  // namespace server::http
