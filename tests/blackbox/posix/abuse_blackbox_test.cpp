// local-daemon under abuse from the unprivileged user nobody, all at once:
// idle connections, half-sent request heads, a 256 MiB body, a 64 MiB JSON
// string, deep nesting, concurrent runs of a signed program (some of whose
// clients are killed) and /pings on fresh connections. Every phase stops by
// itself. The figures (worst /ping, resident memory) are printed so that
// versions can be compared.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/settled.h"
#include "support/spawn.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
// How long the connections that only hold are held.
constexpr auto kHold = 4s;
// The longest a /ping may wait.
constexpr auto kPingBound = 1s;
// A /ping this slow is listed with the figures.
constexpr auto kSlowPing = 250ms;

long long Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The resident memory of a process in bytes; 0 once it is gone.
std::size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// How many entries /proc/PID/<dir> holds: "fd" gives the descriptors a
// process holds open, "task" its threads.
int ProcEntries(pid_t pid, const char* dir) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}
int OpenDescriptors(pid_t pid) { return ProcEntries(pid, "fd"); }
int Threads(pid_t pid) { return ProcEntries(pid, "task"); }

// Processes whose program is `path`.
int Running(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == path) ++count;
  }
  return count;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `count` connections, each sent `text`, held for kHold.
std::string HoldConnections(const std::string& socket, int count, const std::string& text) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectUnix(socket);
    if (fd < 0) break;
    if (!text.empty()) SendAll(fd, text);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(kHold);
  for (int fd : fds) ::close(fd);
  return "held " + std::to_string(fds.size());
}

// A /run request of `size` body bytes: `head`, filler `fill`, `tail`; the
// answer's status line, or how far the sending came.
std::string SendBody(const std::string& socket, std::size_t size, const std::string& head, char fill,
                     const std::string& tail) {
  const int fd = ConnectUnix(socket);
  if (fd < 0) return "cannot connect";
  std::string request = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + head;
  std::size_t left = size - head.size() - tail.size();
  bool sent = SendAll(fd, request);
  const std::string block(kMiB, fill);
  while (sent && left > 0) {
    const std::size_t n = std::min(left, block.size());
    sent = SendAll(fd, std::string_view(block).substr(0, n));
    left -= n;
  }
  if (sent) sent = SendAll(fd, tail);
  std::string answer = ReadUntil(fd, 12, 20s);
  answer = answer.substr(0, answer.find("\r\n"));
  ::close(fd);
  return (sent ? "sent, " : "cut off with " + std::to_string(left) + " bytes left, ") + "answer " + answer;
}

// An answer's status line and body, "STATUS | BODY".
std::string StatusAndBody(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(answer.find("\r\n\r\n") + 4);
}

class AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TOLVANE_SIGNING_KEY).empty()) GTEST_SKIP() << "the built-in certificate's key is not known";
    exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
    probe_ = dir_.CopyExecutable(ProbeExecutable(), "probe");
    const Ran r = RunToEnd({"/usr/bin/openssl", "dgst", "-sha256", "-sign", TOLVANE_SIGNING_KEY, "-out",
                            probe_ + ".sign", probe_},
                           {}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    ::chmod((probe_ + ".sign").c_str(), 0644);
    work_ = Root() + "/work";
    ::mkdir(work_.c_str(), 0777);
    ::chmod(work_.c_str(), 0777);
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/setsid", exe_, "local-daemon"}, Env(), false);
    if (WaitUntilServing(daemon_->pid(), SocketPath())) return;
    FAIL() << "local-daemon did not start: " << daemon_->Err();
  }

  std::string Root() const { return dir_.path().string(); }
  std::string SocketPath() const { return Root() + "/run/tolvane-runas/runas.socket"; }
  std::vector<std::pair<std::string, std::string>> Env() const { return {{"SystemDrive", Root()}}; }
  // The client as nobody: runs the probe through the service.
  std::vector<std::string> Client(const std::string& probeArgs) const {
    return {"/bin/sh", "-c", "cd " + work_ + " && exec " + exe_ + " exec " + probe_ + " " + probeArgs};
  }

  // One /ping on a fresh connection: whether it was answered, and how long
  // that took.
  std::pair<bool, Clock::duration> Ping() const {
    const auto start = Clock::now();
    const std::string answer = Exchange(SocketPath(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", true, 5s);
    return {answer.rfind("HTTP/1.1 204", 0) == 0, Clock::now() - start};
  }

  SharedDir dir_;
  std::string exe_, probe_, work_;
  std::unique_ptr<Child> daemon_;
};

TEST_F(AbuseTest, ServiceStaysResponsiveAndGivesItsMemoryBack) {
  const pid_t service = daemon_->pid();
  // The service warmed up: it has served pings and one run.
  for (int i = 0; i < 20; ++i) Ping();
  ASSERT_EQ(RunToEnd(Client("sleep 1"), Env(), true).status, 0);
  std::this_thread::sleep_for(300ms);
  const std::size_t before = ResidentBytes(service);
  const int descriptorsBefore = OpenDescriptors(service);

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{before};
  std::atomic<int> peakRunning{0};
  std::thread sampler([&] {
    for (int tick = 0; sampling; ++tick) {
      peak = std::max<std::size_t>(peak, ResidentBytes(service));
      if (tick % 5 == 0) peakRunning = std::max(peakRunning.load(), Running(probe_));
      std::this_thread::sleep_for(10ms);
    }
  });

  // The attackers, each a process of nobody's.
  const std::string socket = SocketPath();
  std::vector<std::unique_ptr<ForkedNobody>> attackers;
  attackers.push_back(std::make_unique<ForkedNobody>([&] { return HoldConnections(socket, 200, ""); }));
  attackers.push_back(std::make_unique<ForkedNobody>(
      [&] { return HoldConnections(socket, 200, "POST /run HTTP/1.1\r\nHost: x\r\nContent-Le"); }));
  attackers.push_back(std::make_unique<ForkedNobody>(
      [&] { return SendBody(socket, 256 * kMiB, "{\"skipped\":\"", 'a', "\"}"); }));
  attackers.push_back(std::make_unique<ForkedNobody>(
      [&] { return SendBody(socket, 64 * kMiB + 20, "{\"executable\":\"", 'a', "\"}"); }));
  attackers.push_back(std::make_unique<ForkedNobody>(
      [&] { return SendBody(socket, 8 * kMiB, "{\"arguments\":", '[', ""); }));

  // 50 runs at once: 40 that end by themselves, 10 whose clients are
  // killed while their programs still run. Each program outlasts the start
  // of all fifty (the number running at once is checked below); the clients
  // start while the pings go on.
  std::vector<int> statuses(40, -1);
  std::vector<std::thread> runs;
  std::vector<std::unique_ptr<Child>> abandoned;
  std::thread starter([&] {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      runs.emplace_back([&, i] { statuses[i] = RunToEnd(Client("sleep 5000"), Env(), true).status; });
    }
    for (int i = 0; i < 10; ++i) abandoned.push_back(std::make_unique<Child>(Client("sleep 60000"), Env(), true));
  });

  // The well-behaved client: 500 pings on fresh connections meanwhile.
  // The slow ones are listed with when they began, to be matched with the
  // phases of the abuse.
  const auto abuseBegan = Clock::now();
  int answered = 0;
  Clock::duration worst{};
  std::string slowPings;
  for (int i = 0; i < 500; ++i) {
    const auto sent = Clock::now();
    const auto [ok, took] = Ping();
    answered += ok ? 1 : 0;
    worst = std::max(worst, took);
    if (took >= kSlowPing) {
      slowPings += " " + std::to_string(Millis(took)) + " ms at " + std::to_string(Millis(sent - abuseBegan)) + " ms;";
    }
    std::this_thread::sleep_for(5ms);
  }
  starter.join();
  for (auto& client : abandoned) {
    client->Signal(SIGKILL);
    client->Wait();
  }
  for (auto& t : runs) t.join();
  std::vector<std::string> outcomes;
  for (auto& a : attackers) outcomes.push_back(a->Result(60s));
  attackers.clear();

  // The abuse is over: the service gives back what it took.
  std::size_t after = ResidentBytes(service);
  for (int i = 0; i < 100 && after > before + 4 * kMiB; ++i) {
    std::this_thread::sleep_for(100ms);
    after = ResidentBytes(service);
  }
  // Every refused, cut off or abandoned request closed what it opened.
  int descriptorsAfter = OpenDescriptors(service);
  for (int i = 0; i < 100 && descriptorsAfter > descriptorsBefore; ++i) {
    std::this_thread::sleep_for(100ms);
    descriptorsAfter = OpenDescriptors(service);
  }
  sampling = false;
  sampler.join();
  int orphans = Running(probe_);
  for (int i = 0; i < 50 && orphans > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    orphans = Running(probe_);
  }

  const long long worstMs = Millis(worst);
  std::printf(
      "abuse figures: worst /ping %lld ms; resident memory %.1f MiB before, %.1f MiB peak, %.1f MiB after; "
      "%d programs at once; %d descriptors before, %d after\n",
      worstMs, double(before) / kMiB, double(peak.load()) / kMiB, double(after) / kMiB,
      peakRunning.load(), descriptorsBefore, descriptorsAfter);
  if (!slowPings.empty()) std::printf("  slow pings (took, began after the abuse began):%s\n", slowPings.c_str());
  for (const auto& o : outcomes) std::printf("  attacker: %s\n", o.c_str());
  RecordProperty("worst_ping_ms", std::to_string(worstMs));
  RecordProperty("rss_before_kib", std::to_string(before / 1024));
  RecordProperty("rss_peak_kib", std::to_string(peak.load() / 1024));
  RecordProperty("rss_after_kib", std::to_string(after / 1024));

  EXPECT_EQ(answered, 500);
  EXPECT_EQ(peakRunning.load(), 50) << "the runs did not overlap";
  EXPECT_LT(worst, kPingBound) << "a /ping waited " << worstMs << " ms";
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0) << "run " << i;
  for (const auto& o : outcomes) EXPECT_NE(o, "<no result>");
  EXPECT_EQ(orphans, 0) << "programs outlived their killed clients";
  EXPECT_LE(descriptorsAfter, descriptorsBefore) << "the service kept descriptors of finished requests";
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in its quarantine on purpose.)
  EXPECT_LE(after, before + 4 * kMiB) << "resident memory did not come back";
#endif
  EXPECT_EQ(::kill(service, 0), 0) << "the service is gone";
  EXPECT_TRUE(Ping().first) << "the service no longer answers";
}

// Connections that send nothing, or only part of a request's head, wait on
// the service's connection loop: each holds a descriptor, not a thread.
TEST_F(AbuseTest, WaitingConnectionsHoldNoThread) {
  const pid_t service = daemon_->pid();
  ASSERT_TRUE(Ping().first);
  std::this_thread::sleep_for(100ms);
  const int threadsBefore = Threads(service);
  const int descriptorsBefore = OpenDescriptors(service);

  const std::string socket = SocketPath();
  ForkedNobody idle([&] { return HoldConnections(socket, 100, ""); });
  ForkedNobody halfSent([&] { return HoldConnections(socket, 100, "POST /run HTTP/1.1\r\nHost: x\r\nContent-Le"); });
  const auto deadline = Clock::now() + 3s;
  while (OpenDescriptors(service) < descriptorsBefore + 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const int descriptorsHolding = OpenDescriptors(service);
  const int threadsHolding = Threads(service);
  EXPECT_TRUE(Ping().first);
  EXPECT_EQ(idle.Result(), "held 100");
  EXPECT_EQ(halfSent.Result(), "held 100");

  EXPECT_GE(descriptorsHolding, descriptorsBefore + 200) << "the service did not accept the connections";
  EXPECT_LE(threadsHolding, threadsBefore + 2) << "threads: " << threadsBefore << " before, " << threadsHolding
                                               << " while 200 connections waited";
}

// A client that sends its request slowly or not at all holds the service
// only within the time limits: a body that stops coming is answered 400
// 10 s after its head (the request's thread is let go), a head begun and
// not finished gets 408, an idle connection is closed without an answer.
TEST_F(AbuseTest, SlowRequestsAreCutOffInTime) {
  const pid_t service = daemon_->pid();
  ASSERT_TRUE(Ping().first);
  const int descriptorsBefore = testing_support::SettledCount([&] { return OpenDescriptors(service); }, 20, 10ms, 500);
  const std::string socket = SocketPath();
  // What a connection gets after sending `text`: the answer's status line
  // and body, or "closed"; marked when nothing came for 25 s.
  auto sending = [socket](const std::string& text) {
    return [socket, text] {
      const int fd = ConnectUnix(socket);
      if (fd < 0) return std::string("cannot connect");
      if (!text.empty()) SendAll(fd, text);
      const auto start = Clock::now();
      const std::string answer = ReadUntil(fd, 1 << 16, 30s);
      ::close(fd);
      const std::string late = Clock::now() - start >= 25s ? " (nothing for 25 s)" : "";
      if (answer.empty()) return "closed" + late;
      return StatusAndBody(answer) + late;
    };
  };
  ForkedNobody body(sending("POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"exe"));
  ForkedNobody head(sending("POST /run HTTP/1.1\r\nHost: x\r\nContent-Le"));
  ForkedNobody idle(sending(""));
  EXPECT_EQ(body.Result(40s), "HTTP/1.1 400 Bad Request | read request body: not complete within 10s");
  EXPECT_EQ(head.Result(40s), "HTTP/1.1 408 Request Timeout | 408 Request Timeout");
  EXPECT_EQ(idle.Result(40s), "closed");
  EXPECT_TRUE(Ping().first);
  EXPECT_EQ(testing_support::SettledCount([&] { return OpenDescriptors(service); }, 20, 10ms, 500), descriptorsBefore);
}

// One user at the bound of requests served at once: the next request of
// that user is answered 429 at once, while another user's /run and /ping
// are served as usual.
TEST_F(AbuseTest, OneUserAtTheBoundKeepsNoOtherUserOut) {
  const std::string socket = SocketPath();
  const std::string stalled = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"exe";
  // nobody holds 64 requests whose bodies stop coming (each is served
  // until its body's time limit), then sends one more.
  ForkedNobody nobody([&] {
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
      const int fd = ConnectUnix(socket);
      if (fd < 0 || !SendAll(fd, stalled)) return std::string("cannot hold request ") + std::to_string(i);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const int extra = ConnectUnix(socket);
    SendAll(extra, stalled);
    const std::string answer = ReadUntil(extra, 1 << 16, 5s);
    ::close(extra);
    std::this_thread::sleep_for(3s);  // still at the bound while the other user runs
    for (int fd : fds) ::close(fd);
    return StatusAndBody(answer);
  });
  std::this_thread::sleep_for(1500ms);
  // Another user: uid 65533.
  Child other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sh", "-c",
               "cd " + work_ + " && exec " + exe_ + " exec " + probe_ + " args served"},
              Env(), false);
  EXPECT_EQ(other.Wait(), 0) << other.Err();
  EXPECT_EQ(other.Out(), probe_ + "\nargs\nserved\n");
  EXPECT_TRUE(Ping().first);
  EXPECT_EQ(nobody.Result(30s), "HTTP/1.1 429 Too Many Requests | too many requests of this user at once (64)");
}

// The texts of one user's records being read share a budget (32 MiB):
// records that each stay within their own 8 MiB but together pass it are
// answered 429 at once, not held until their bodies' time limit.
TEST_F(AbuseTest, OneUsersUnfinishedTextsShareABudget) {
  const std::string socket = SocketPath();
  const std::string text(7 << 20, 'a');  // 7 MiB of an executable's path, never finished
  const std::string head =
      "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(text.size() + 100) + "\r\n\r\n";
  ForkedNobody nobody([&] {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {  // 28 MiB held
      const int fd = ConnectUnix(socket);
      if (fd < 0 || !SendAll(fd, head + "{\"executable\":\"" + text)) return std::string("cannot send ") + std::to_string(i);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    const int extra = ConnectUnix(socket);
    SendAll(extra, head + "{\"executable\":\"" + text);
    const std::string answer = ReadUntil(extra, 1 << 16, 5s);
    ::close(extra);
    for (int fd : fds) ::close(fd);
    return StatusAndBody(answer);
  });
  EXPECT_EQ(nobody.Result(30s),
            "HTTP/1.1 429 Too Many Requests | json: the texts of this user's requests being read pass their budget");
  EXPECT_TRUE(Ping().first);
}

// A /ping is answered on the connection loop: however many arrive, the
// service starts no thread for them (a request thread would be kept for
// the next request).
TEST_F(AbuseTest, PingsNeedNoThread) {
  const pid_t service = daemon_->pid();
  // The service's own threads may still be starting: counted once their
  // number has held for 200 ms.
  const int threadsBefore = testing_support::SettledCount([&] { return Threads(service); }, 20, 10ms, 500);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Ping().first);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Threads(service), threadsBefore);
}

}  // namespace
