// exec and is-installed against a recording server of the test's own on the
// socket path: the exact bytes the client sends, and what it makes of
// answers that a real service would not give.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "protocol/payload.h"
#include "support/spawn.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// What the server sends after the request's head and body.
enum class Then {
  Close,         // the answer as given, then the connection is closed
  EndlessBytes,  // the answer, then more bytes until the client goes away
};

// Listens on `path`, records one request and gives one answer.
class RecordingServer {
 public:
  RecordingServer(const std::string& path, std::string answer, Then then, std::string more = {}) {
    fs::create_directories(fs::path(path).parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    ::chmod(path.c_str(), 0666);
    thread_ = std::thread([this, answer = std::move(answer), then, more = std::move(more)] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      request_ = ReadRequest(c);
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      while (then == Then::EndlessBytes && ::send(c, more.data(), more.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(c);
    });
  }
  ~RecordingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // The request's bytes; valid once the client has ended.
  const std::string& Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // The head, then as many bytes as its Content-Length names.
  static std::string ReadRequest(int c) {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      const std::string more = ReadUntil(c, 1, 10s);
      if (more.empty()) return in;
      in += more;
    }
    const std::size_t headEnd = in.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    if (const auto at = in.find("\r\nContent-Length: "); at != std::string::npos && at < headEnd) {
      length = std::stoul(in.substr(at + 18));
    }
    while (in.size() < headEnd + length) {
      const std::string more = ReadUntil(c, headEnd + length - in.size(), 10s);
      if (more.empty()) break;
      in += more;
    }
    return in;
  }

  int listener_ = -1;
  std::thread thread_;
  std::string request_;
};

std::string WithBody(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas"); }

  std::string Root() const { return dir_.path().string(); }
  std::string SocketPath() const { return Root() + "/run/tolvane-runas/runas.socket"; }
  // A command of the client's as nobody, in a directory it may enter.
  Ran Client(const std::string& words) {
    return RunToEnd({"/bin/sh", "-c", "cd " + Root() + " && exec " + exe_ + " " + words + " < /dev/null"},
                    {{"SystemDrive", Root()}}, true);
  }

  SharedDir dir_;
  std::string exe_;
};

TEST_F(ClientTest, RequestsCarryOnlyTheNamedHeaders) {
  {
    RecordingServer server(SocketPath(), "HTTP/1.1 204 No Content\r\n\r\n", Then::Close);
    const Ran r = Client("is-installed");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.Request(), "GET /ping HTTP/1.1\r\nHost: tolvane-runas\r\n\r\n");
  }
  fs::remove(SocketPath());
  RecordingServer server(SocketPath(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Then::Close);
  const Ran r = Client("exec /bin/true");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string request = server.Request();
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  const std::string body = request.substr(headEnd);
  EXPECT_EQ(request.substr(0, headEnd), "POST /run HTTP/1.1\r\nHost: tolvane-runas\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  const auto payload = protocol::DecodeRunPayload(body);
  ASSERT_TRUE(payload) << body;
  EXPECT_EQ(protocol::EncodeRunPayload(*payload), body);
  EXPECT_EQ(payload->Executable, "/bin/true");
}

// A success is not read: neither a body cut short nor one that never ends
// holds the command up or fails it. Any other status has its body read.
TEST_F(ClientTest, WhatTheCommandMakesOfAnAnswer) {
  const struct {
    const char* name;
    std::string answer;
    Then then;
    int status;
    std::string err;
  } cases[] = {
      {"200, body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", Then::Close, 0, ""},
      {"200, body never ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Then::EndlessBytes, 0, ""},
      {"204, endless bytes", "HTTP/1.1 204 No Content\r\n\r\n", Then::EndlessBytes, 0, ""},
      {"502, body cut short", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nduplicate", Then::Close, 128,
       "unexpected EOF\n"},
      {"403, Unicode white space", WithBody("403 Forbidden", "\u3000\u00a0 verify \u2028x\u0085\t\u2029\u205f\n"),
       Then::Close, 128, "remote respond 403: verify \u2028x\n"},
      {"400, no white space", WithBody("400 Bad Request", "EOF"), Then::Close, 128, "remote respond 400: EOF\n"},
      // Interim answers are skipped; the final one counts.
      {"100, then 502", "HTTP/1.1 100 Continue\r\n\r\n" + WithBody("502 Bad Gateway", "start executable: x"),
       Then::Close, 128, "remote respond 502: start executable: x\n"},
      {"103 and 100, then 200",
       "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       Then::Close, 0, ""},
      {"100, then the end", "HTTP/1.1 100 Continue\r\n\r\n", Then::Close, 128,
       "Post \"http://tolvane-runas/run\": EOF\n"},
      {"endless 100", Repeated("HTTP/1.1 100 Continue\r\n\r\n", 17) + "HTTP/1.1 200 OK\r\n\r\n", Then::Close, 128,
       "Post \"http://tolvane-runas/run\": more than 16 interim (1xx) answers\n"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"exec /bin/true", "is-installed"}) {
      const bool success = c.status == 0;
      if (std::string(command) == "is-installed" && !success) continue;  // its error names only the code
      fs::remove(SocketPath());
      RecordingServer server(SocketPath(), c.answer, c.then, "5\r\nmore.\r\n");
      const Ran r = Client(command);
      EXPECT_EQ(r.status, c.status) << c.name << ", " << command << ": " << r.err;
      EXPECT_EQ(r.err, c.err) << c.name << ", " << command;
    }
  }
}

}  // namespace
