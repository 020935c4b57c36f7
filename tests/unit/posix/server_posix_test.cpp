// The socket server in this process, with run handlers of the test's own:
// the run wrapper, the lifetime signal, faults inside a handler, the peer's
// process id and the end of serving.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/directories.h"
#include "protocol/payload.h"
#include "server/daemon.h"
#include "sign/verify.h"
#include "support/unix_posix.h"
#include "util/fault.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Runs the socket server inside the test process with handlers the tests pass in, and talks to it
// as a client over its Unix socket. The fixture points SystemDrive at a shared directory and swaps
// the default logger and the plain output for recorders, so tests can check both the answers and
// what the server logs. Listen counts the servers it starts, and TearDown waits for as many
// end-of-serving records before it puts the logger back, so a test has to close each listener it
// starts. Server threads write the records while the test thread reads them, hence the locks and
// the polling.
class Recorder : public util::log::Handler {
 public:
  bool Enabled(util::log::Level) const override { return true; }
  util::Result<void> Handle(const util::log::Record& r) override {
    std::lock_guard lock(mutex);
    records.push_back(r);
    return {};
  }
  // No derived handler is on offer, so what the tests see are records given straight to Handle,
  // with their attributes on the record itself.
  std::shared_ptr<Handler> WithAttrs(std::vector<util::log::Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }

  // Returns copies in the order of arrival, so a test can look at them after the lock is released
  // while a server goes on logging. The whole message must match; an empty result means none has
  // come so far.
  std::vector<util::log::Record> Find(const std::string& message) {
    std::lock_guard lock(mutex);
    std::vector<util::log::Record> out;
    for (const auto& r : records) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<util::log::Record> records;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SystemDrive", dir_.path().c_str(), 1);
    common::InitDirectories();
    saved_ = std::make_unique<util::log::Logger>(util::log::Default());
    recorder_ = std::make_shared<Recorder>();
    util::log::SetDefault(util::log::Logger(recorder_));
    util::log::SetPlainOutput([this](std::string_view line) {
      std::lock_guard lock(plainMutex_);
      plain_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Every server this test started ends before the next test's records
    // begin (each logs "http server failed" as it ends).
    for (int i = 0; i < 1000 && static_cast<int>(recorder_->Find("http server failed").size()) < started_; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    util::log::SetPlainOutput(nullptr);
    util::log::SetDefault(*saved_);
    ::unsetenv("SystemDrive");
    common::InitDirectories();
  }

  // Throws because ASSERT macros need a function that returns void; gtest reports the exception as
  // a failure of the test. The count rises only after a successful start, since a server that
  // never ran would leave TearDown waiting for its record.
  server::Listener Listen(server::RunHandler h) {
    auto l = server::RunAsService{}.ListenAndServe(std::move(h));
    if (!l) throw std::runtime_error(l.error().Message());
    ++started_;
    return *l;
  }

  std::vector<std::string> Plain() {
    std::lock_guard lock(plainMutex_);
    return plain_;
  }

  // Waits for a log record to appear (logging happens on server threads).
  std::vector<util::log::Record> AwaitRecord(const std::string& message) {
    // Returns at the first sight of a match, with whatever matches are there by then, or an empty
    // vector after about 5 seconds.
    for (int i = 0; i < 1000; ++i) {
      auto found = recorder_->Find(message);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  SharedDir dir_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<util::log::Logger> saved_;
  std::mutex plainMutex_;
  std::vector<std::string> plain_;
  int started_ = 0;
};

TEST_F(ServerTest, RunWrapperAnswersWithTheHandlersStatusAndText) {
  struct Case {
    int status;
    std::optional<util::Error> err;
    std::string statusLine;
    std::string expectHeaders;
    std::string body;
  };
  // Content-Length counts bytes, not characters: "start: " is 7 bytes and the accented letter 2 in
  // UTF-8, which makes 9. A case without an error gets an empty body and length 0.
  const Case cases[] = {
      {200, std::nullopt, "HTTP/1.1 200 OK", "Content-Length: 0\r\n", ""},
      {400, util::Error::New("EOF"), "HTTP/1.1 400 Bad Request",
       "Content-Type: text/plain; charset=utf-8\r\n", "EOF"},
      {403, util::Error::New("verify executable sign: crypto/rsa: verification error"), "HTTP/1.1 403 Forbidden",
       "Content-Length: 54\r\n", "verify executable sign: crypto/rsa: verification error"},
      {502, util::Error::New("start: \xC3\xA9"), "HTTP/1.1 502 Bad Gateway", "Content-Length: 9\r\n",
       "start: \xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's case, so this server is closed before the next round
    // begins.
    server::Listener l = Listen([&](server::http::Request&) { return std::make_pair(c.status, c.err); });
    const std::string answer = Exchange(l.Path(), "POST /run HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
    EXPECT_NE(answer.find(c.expectHeaders), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer;
    // The 4 steps over the two line ends that close the headers; all that follows must equal the
    // body exactly.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
    ASSERT_TRUE(l.Close().has_value());
  }
  // Each run ends with a Debug record that carries the request.
  const auto runs = AwaitRecord("Run exited");
  // Four cases, four records, those with an error included. The request is a single attribute,
  // whose text shows the declared length 2 of the body {}.
  ASSERT_EQ(runs.size(), 4u);
  ASSERT_EQ(runs[0].attrs.size(), 1u);
  EXPECT_EQ(runs[0].level, util::log::LevelDebug);
  EXPECT_EQ(runs[0].attrs[0].key, "request");
  const std::string described = util::log::FormatValue(runs[0].attrs[0].value);
  EXPECT_NE(described.find("Method:POST URL:/run Proto:HTTP/1.1"), std::string::npos) << described;
  EXPECT_NE(described.find("ContentLength:2"), std::string::npos) << described;
}

TEST_F(ServerTest, HandlerSeesBodyPeerAndLifetimeSignal) {
  std::atomic<bool> firedOnClose{false};
  std::atomic<std::uint32_t> peer{0};
  std::string executable;
  std::atomic<bool> handled{false};
  server::Listener l = Listen([&](server::http::Request& req) -> std::pair<int, std::optional<util::Error>> {
    auto payload = protocol::DecodeRunPayload(req.readBody);
    if (payload) executable = payload->Executable;
    if (req.peerProcessId) peer = *req.peerProcessId;
    EXPECT_FALSE(req.done->Fired());
    // Called once the payload is decoded and before the wait, during which the client's close has
    // to fire the signal.
    req.watchRest();
    firedOnClose = req.done->WaitFor(10s);
    // Set last, so a test thread that sees it true also sees the finished write to executable,
    // which is a plain string.
    handled = true;
    return {200, std::nullopt};
  });
  const int fd = ConnectUnix(l.Path());
  ASSERT_GE(fd, 0);
  // The JSON object ends before the body does; the handler must still get "prog" from it.
  const std::string body = R"({"executable":"prog"} trailing)";
  const std::string req = "POST /run HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Leaves the handler time to start while the client is connected, as it first expects the signal
  // not to have fired.
  std::this_thread::sleep_for(50ms);
  ::close(fd);  // the client goes away while the handler works
  for (int i = 0; i < 2000 && !handled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(firedOnClose);
  EXPECT_EQ(executable, "prog");
  // Client and server share this process, so the peer's id is our own.
  EXPECT_EQ(peer, static_cast<std::uint32_t>(::getpid()));
  (void)l.Close();
}

TEST_F(ServerTest, SignalFiresWhenTheHandlerReturns) {
  std::shared_ptr<server::http::LifetimeSignal> signal;
  server::Listener l = Listen([&](server::http::Request& req) -> std::pair<int, std::optional<util::Error>> {
    // This share keeps the signal alive after the request is gone, so it can still be asked once
    // the answer has been read.
    signal = req.done;
    return {200, std::nullopt};
  });
  Exchange(l.Path(), "GET /run HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(signal);
  EXPECT_TRUE(signal->Fired());
  (void)l.Close();
}

TEST_F(ServerTest, AFaultEndsOnlyItsRequest) {
  server::Listener l = Listen([](server::http::Request&) -> std::pair<int, std::optional<util::Error>> {
    // Stop does not return, so the lambda needs no return statement.
    util::Stop("certificate: malformed");
  });
  // Starts as true, so the check below passes only if Exchange itself reports that it did not time
  // out. An empty answer alone could also mean that nothing came in time.
  bool timedOut = true;
  EXPECT_EQ(Exchange(l.Path(), "POST /run HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, 10s, &timedOut), "");
  EXPECT_FALSE(timedOut) << "the connection stays open";
  EXPECT_NE(Exchange(l.Path(), "GET /ping HTTP/1.1\r\n\r\n").find("204 No Content"), std::string::npos);
  const auto lines = Plain();
  ASSERT_FALSE(lines.empty());
  // Searching backwards from position 0 is a test for a prefix. The trace after it varies, so only
  // its presence is checked, by the size.
  EXPECT_EQ(lines[0].rfind("http: panic serving @: certificate: malformed\n", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("http: panic serving @: certificate: malformed\n").size()) << "no trace";
  // A run that faults leaves no such record, unlike one that returns an error status.
  EXPECT_TRUE(recorder_->Find("Run exited").empty());
  (void)l.Close();
}

// The loop writes the answer to /ping itself; it is byte for byte what
// Beast writes for a 204 on a request's thread (the /run wrapper here), for
// every version, keep-alive choice and HEAD.
TEST_F(ServerTest, PingAnswersAreThoseOfTheHttpLayer) {
  server::Listener l = Listen([](server::http::Request&) -> std::pair<int, std::optional<util::Error>> {
    return {204, std::nullopt};
  });
  const auto withoutDate = [](std::string answer) {
    const auto at = answer.find("\r\nDate: ");
    if (at != std::string::npos) answer.replace(at + 8, answer.find("\r\n", at + 8) - at - 8, "D");
    return answer;
  };
  struct Form {
    const char* method;
    const char* version;
    const char* header;
  };
  for (const Form f : {Form{"GET", "HTTP/1.1", ""}, Form{"GET", "HTTP/1.1", "Connection: close\r\n"},
                       Form{"GET", "HTTP/1.0", ""}, Form{"GET", "HTTP/1.0", "Connection: keep-alive\r\n"},
                       Form{"HEAD", "HTTP/1.1", ""}, Form{"HEAD", "HTTP/1.0", "Connection: keep-alive\r\n"}}) {
    SCOPED_TRACE(std::string(f.method) + " " + f.version + " " + f.header);
    const std::string rest = std::string(" ") + f.version + "\r\n" + f.header;
    const std::string ping = withoutDate(Exchange(l.Path(), f.method + std::string(" /ping") + rest + "\r\n"));
    const std::string run =
        withoutDate(Exchange(l.Path(), f.method + std::string(" /run") + rest + "Content-Length: 0\r\n\r\n"));
    EXPECT_EQ(ping.rfind(std::string(f.version) + " 204 No Content\r\nDate: D\r\n", 0), 0u) << ping;
    EXPECT_EQ(ping, run);
  }
  (void)l.Close();
}

TEST_F(ServerTest, BodyFormsAndContinue) {
  // Filled without a lock: each request is answered before the next is sent, so the order is that
  // of the requests. The first body comes in two chunks, of 8 and hexadecimal 0F, that is 15,
  // bytes, cut in the middle of the key.
  std::vector<std::string> seen;
  server::Listener l = Listen([&](server::http::Request& req) -> std::pair<int, std::optional<util::Error>> {
    auto p = protocol::DecodeRunPayload(req.readBody);
    seen.push_back(p ? p->Executable : "error: " + p.error().Message());
    return {200, std::nullopt};
  });
  // Chunked body.
  Exchange(l.Path(),
           "POST /run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n{\"execut\r\n0F\r\nable\":\"chunky\"}\r\n0\r\n\r\n");
  // A client that waits for 100 Continue before it sends the body.
  const int fd = ConnectUnix(l.Path());
  const std::string head = "POST /run HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 18\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Exactly the interim answer: 21 bytes of status line and 4 of line ends. Asking for more would
  // wait for a final answer that needs the body first.
  const std::string interim = ReadUntil(fd, 25, 10s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  const std::string body = R"({"executable":"c"})";
  ASSERT_EQ(::send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
  EXPECT_NE(ReadUntil(fd, 17, 10s).find("HTTP/1.1 200 OK"), std::string::npos);
  ::close(fd);
  // No body at all.
  Exchange(l.Path(), "GET /run HTTP/1.1\r\n\r\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"chunky", "c", "error: EOF"}));
  (void)l.Close();
}

TEST_F(ServerTest, ClosingEndsServingOnceAndRemovesTheSocketFile) {
  server::Listener l = Listen([](server::http::Request&) { return std::make_pair(200, std::optional<util::Error>()); });
  const std::string path = l.Path();
  EXPECT_EQ(path, common::SocketPath());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  server::Listener copy = l;
  std::thread other([&] { (void)copy.Close(); });
  const auto first = l.Close();
  other.join();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(l.Close().has_value()) << "a closed listener reports a second close";
  const auto warn = AwaitRecord("http server failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, util::log::LevelWarn);
  ASSERT_EQ(warn[0].attrs.size(), 1u);
  EXPECT_EQ(warn[0].attrs[0].key, "err");
  EXPECT_EQ(util::log::FormatValue(warn[0].attrs[0].value),
            "accept unix " + path + ": use of closed network connection");
  EXPECT_EQ(ConnectUnix(path), -1);
}

}  // namespace

namespace {

// An unusable certificate is a fault: the request that meets it gets no
// answer, the server goes on, and every later check meets the fault too.
TEST_F(ServerTest, UnusableCertificateEndsOnlyItsRequest) {
  // Static because the span given out below does not own the bytes.
  static const std::byte garbage[] = {std::byte{0x30}, std::byte{0x03}, std::byte{0x01}};
  static sign::CertificateOnce broken([] { return std::span<const std::byte>(garbage); });
  const std::string program = (dir_.path() / "program").string();
  std::ofstream(program) << "bytes";
  std::ofstream(program + ".sign") << std::string(256, 'x');  // the certificate is reached after the signature
  server::Listener l = Listen([&](server::http::Request&) -> std::pair<int, std::optional<util::Error>> {
    auto file = os::File::Open(program);
    util::DiscardSink sink;
    // The fault arises in this call, so the return below is not reached.
    const sign::CopyResult r = sign::verifyOnCopy(broken, sink, *file);
    return {r.Ok() ? 200 : 403, r.error};
  });
  for (int i = 0; i < 2; ++i) {
    bool timedOut = true;
    EXPECT_EQ(Exchange(l.Path(), "GET /run HTTP/1.1\r\n\r\n", true, 10s, &timedOut), "");
    EXPECT_FALSE(timedOut);
  }
  // Two requests, one parse: the second meets the fault that was kept from the first.
  EXPECT_EQ(broken.Parses(), 1);
  EXPECT_NE(Exchange(l.Path(), "GET /ping HTTP/1.1\r\n\r\n").find("204 No Content"), std::string::npos);
  EXPECT_EQ(Plain().size(), 2u);
  (void)l.Close();
}

}  // namespace

namespace {

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the directory listing's own
}

// Out of descriptors: accepting fails for a while. The server logs each
// failure with its pause (5 ms, then doubling) and serves the connection
// once descriptors are there again.
TEST_F(ServerTest, AcceptRetriesWhileOutOfDescriptors) {
  server::Listener l = Listen([](server::http::Request&) { return std::make_pair(200, std::optional<util::Error>()); });
  // Serving has begun (its own descriptors are made) before the limit.
  ASSERT_NE(Exchange(l.Path(), "GET /ping HTTP/1.1\r\n\r\n").find("204"), std::string::npos);
  // Made while descriptors are free. Connecting takes no new one in the client, so it works with
  // the table full and the connection waits in the listen queue.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, l.Path().c_str(), sizeof addr.sun_path - 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit drops, so it can be raised again without privilege. With 12 descriptors
  // open it would become 20, which leaves few to fill.
  tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Keep the descriptor table full for a while: whatever closes meanwhile
  // is taken again at once.
  std::vector<int> fillers;
  auto fill = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  };
  fill();
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With pauses of 5, 10 and 20 ms, attempts fall at about 0, 5, 15 and 35 ms, so 60 ms leaves
  // room for the two failures checked below.
  for (auto until = std::chrono::steady_clock::now() + 60ms; std::chrono::steady_clock::now() < until;) {
    fill();
    std::this_thread::sleep_for(1ms);
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string req = "GET /ping HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The 25 bytes are the status line, 23, and its line end. They show that the waiting connection
  // outlived the failed accepts.
  EXPECT_NE(ReadUntil(client, 25, 10s).find("204 No Content"), std::string::npos);
  ::close(client);
  const auto lines = Plain();
  // How many retries fit depends on timing, so only the first two are pinned down.
  ASSERT_GE(lines.size(), 2u);
  const std::string prefix = "http: Accept error: accept unix " + l.Path() + ": Too many open files; retrying in ";
  EXPECT_EQ(lines[0], prefix + "5ms");
  EXPECT_EQ(lines[1], prefix + "10ms");
  (void)l.Close();
}

}  // namespace
