// One /run request straight into the run handler, with the test's own
// process as the peer, as the server would hand it over: the body, its
// end, the peer opened at the accept.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "os/peer.h"
#include "os/process.h"
#include "protocol/payload.h"
#include "server/http.h"
#include "server/run_handler.h"

namespace testing_support {

// The run handler's whole answer (the exit code of a program that ran).
// `peerProcess`, when given, stands for what the accept opened;
// `peerSocket` is the connection whose peer's reach is judged (Linux).
inline server::RunAnswer ServeRunAnswer(
    const protocol::RunPayload& payload,
    const std::optional<util::Result<std::shared_ptr<const os::ClientProcess>>>& peerProcess = std::nullopt,
    os::NativeSocket peerSocket = os::NativeSocket{}) {
  const std::string body = protocol::EncodeRunPayload(payload);
  std::size_t at = 0;
  server::http::Request request;
  request.method = "POST";
  request.path = "/run";
  request.peerProcessId = os::CurrentProcessId();
  request.peerSocket = peerSocket;
  request.acceptedAt = os::ProcessClockNow();
  request.peerProcess = peerProcess ? *peerProcess
                                    : server::http::OpenPeerProcess(request.peerProcessId, os::NativeSocket{},
                                                                    request.acceptedAt);
  request.done = std::make_shared<server::http::LifetimeSignal>();
  request.readBody = [&](char* buf, std::size_t size) -> util::Result<std::size_t> {
    const std::size_t n = std::min(size, body.size() - at);
    std::copy_n(body.data() + at, n, buf);
    at += n;
    return n;
  };
  server::RunAnswer answer = server::handleRun(request);
  request.done->Fire();
  return answer;
}

// The answer's status and error text ("" for none).
inline std::pair<int, std::string> ServeRun(const protocol::RunPayload& payload) {
  const server::RunAnswer answer = ServeRunAnswer(payload);
  return {answer.status, answer.error ? answer.error->Message() : ""};
}

}  // namespace testing_support
