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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <poll.h>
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
    std::vector<std::string> daemon{"/usr/bin/setsid"};
    daemon.insert(daemon.end(), daemonPrefix_.begin(), daemonPrefix_.end());
    daemon.insert(daemon.end(), {exe_, "local-daemon"});
    daemon_ = std::make_unique<Child>(daemon, Env(), false);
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

  // What the daemon is started through (a limit of its own, say).
  std::vector<std::string> daemonPrefix_;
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
  const std::string text(7 << 20, 'a');  // 7 MiB of an argument, never finished
  const std::string head =
      "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(text.size() + 100) + "\r\n\r\n";
  ForkedNobody nobody([&] {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {  // 28 MiB held
      const int fd = ConnectUnix(socket);
      if (fd < 0 || !SendAll(fd, head + "{\"arguments\":[\"" + text)) return std::string("cannot send ") + std::to_string(i);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    const int extra = ConnectUnix(socket);
    SendAll(extra, head + "{\"arguments\":[\"" + text);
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

// ---------------------------------------------------------------- one user's load, another user served

// The second user of these tests.
constexpr unsigned kOtherUser = 65533;
// How long the second user's /ping may take, and how much the service's
// resident memory may grow over its idle figure, while one user attacks.
constexpr auto kOtherPingBound = 100ms;
constexpr std::size_t kMemoryBound = 64 * kMiB;

// Connects without waiting for the listen queue: -1 with errno EAGAIN when
// it is full.
int ConnectUnixNow(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Sends what the socket takes at once of `bytes`; how much that was.
std::size_t SendSome(int fd, std::string_view bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Whether the service has closed its end of the connection.
bool ClosedByService(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// An answer's head with its Date value replaced by "D", when it is an HTTP
// date ("Mon, 04 Jan 2027 13:49:14 GMT"); unchanged otherwise.
std::string WithoutDate(std::string answer) {
  const auto at = answer.find("\r\nDate: ");
  if (at == std::string::npos) return answer;
  const auto from = at + 8;
  const auto end = answer.find("\r\n", from);
  if (end - from == 29 && answer.compare(end - 4, 4, " GMT") == 0) answer.replace(from, end - from, "D");
  return answer;
}

// What the second user saw while one user attacked, and the service's
// figures.
struct Served {
  std::string attacker;  // what the attack reported
  int pings = 0;
  int answered = 0;
  long long worstPingMs = 0;
  long long worstConnectMs = 0;  // the longest connect of a /ping alone
  long long worstAnswerMs = 0;   // the longest wait for an answer once connected
  long long medianPingMs = 0;
  int execStatus = -1;
  std::string execOut;
  long long execMs = 0;
  std::size_t idle = 0;  // resident memory before the attack
  std::size_t peak = 0;  // its highest during the attack
  int idleDescriptors = 0;  // the service's descriptors before the attack
  int peakDescriptors = 0;
};

class SecondUserTest : public AbuseTest {
 protected:
  // A descriptor limit of the service's own, low enough that one user
  // could take it all were its connections not bounded.
  SecondUserTest() { daemonPrefix_ = {"/usr/bin/prlimit", "--nofile=8192:8192", "--"}; }

  // Runs `attack` as nobody; once it has begun (after `warmUp`), the user
  // kOtherUser sends a /ping on a fresh connection every 20 ms for
  // `pinging` and runs the signed probe through exec once.
  Served UnderAttack(const std::function<std::string()>& attack, std::chrono::milliseconds warmUp,
                     std::chrono::milliseconds pinging) {
    const pid_t service = daemon_->pid();
    for (int i = 0; i < 20; ++i) Ping();
    Served out;
    out.idle = testing_support::SettledCount([&] { return static_cast<int>(ResidentBytes(service) / 4096); }, 20,
                                             10ms, 500) * std::size_t{4096};
    out.idleDescriptors = testing_support::SettledCount([&] { return OpenDescriptors(service); }, 20, 10ms, 500);
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{out.idle};
    std::atomic<int> peakDescriptors{0};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max<std::size_t>(peak, ResidentBytes(service));
        peakDescriptors = std::max(peakDescriptors.load(), OpenDescriptors(service));
        std::this_thread::sleep_for(10ms);
      }
    });
    ForkedNobody attacker(attack);
    std::this_thread::sleep_for(warmUp);
    const std::string socket = SocketPath();
    ForkedNobody pinger(
        [socket, pinging] {
          int pings = 0, answered = 0;
          Clock::duration worstConnect{}, worstAnswer{};
          std::vector<Clock::duration> took;
          for (const auto until = Clock::now() + pinging; Clock::now() < until; ++pings) {
            const auto start = Clock::now();
            const int fd = ConnectUnix(socket);
            const auto connected = Clock::now();
            worstConnect = std::max(worstConnect, connected - start);
            if (fd >= 0 && SendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
              answered += ReadUntil(fd, 1 << 12, 5s).rfind("HTTP/1.1 204", 0) == 0 ? 1 : 0;
            }
            if (fd >= 0) ::close(fd);
            worstAnswer = std::max(worstAnswer, Clock::now() - connected);
            took.push_back(Clock::now() - start);
            std::this_thread::sleep_for(20ms);
          }
          std::sort(took.begin(), took.end());
          const auto at = [&](std::size_t i) { return took.empty() ? 0 : Millis(took[i]); };
          return std::to_string(pings) + " " + std::to_string(answered) + " " + std::to_string(at(took.size() - 1)) +
                 " " + std::to_string(Millis(worstConnect)) + " " + std::to_string(at(took.size() / 2)) + " " +
                 std::to_string(Millis(worstAnswer));
        },
        kOtherUser);
    const auto execStart = Clock::now();
    Child exec({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
                "--clear-groups", "/bin/sh", "-c", "cd " + work_ + " && exec " + exe_ + " exec " + probe_ + " args served"},
               Env(), false);
    out.execStatus = exec.Wait(30s);
    out.execMs = Millis(Clock::now() - execStart);
    out.execOut = exec.Out();
    std::istringstream(pinger.Result(pinging + 30s)) >> out.pings >> out.answered >> out.worstPingMs >> out.worstConnectMs >>
        out.medianPingMs >> out.worstAnswerMs;
    out.attacker = attacker.Result(60s);
    sampling = false;
    sampler.join();
    out.peak = peak;
    out.peakDescriptors = peakDescriptors;
    std::printf("second user under attack: %d of %d pings answered, median %lld ms, worst %lld ms (a connect at most "
                "%lld ms, an answer once connected at most %lld ms); exec %d in %lld ms; resident memory %.1f MiB "
                "idle, %.1f MiB peak; %d descriptors at most; attacker: %s\n",
                out.answered, out.pings, out.medianPingMs, out.worstPingMs, out.worstConnectMs, out.worstAnswerMs,
                out.execStatus,
                out.execMs, double(out.idle) / kMiB,
                double(out.peak) / kMiB, out.peakDescriptors, out.attacker.c_str());
    return out;
  }

  // Whether the attack keeps the listen queue full: it connects again the
  // moment the service's accept frees a place. Another user's connect then
  // waits in the kernel for a free place, and which waiting connect gets
  // the place an accept frees is the kernel's race among the connects,
  // lost more often the busier the machine (up to about 100 ms were seen
  // with twelve processes churning); what the service controls is how
  // soon a connection that got in is answered.
  enum class Queue { Free, KeptFull };

  // What every attack must leave the second user: every /ping answered
  // within the bound (with the queue kept full: answered within the bound
  // once connected, half of them within it from the connect on, and each
  // within kPingBound), the exec run, the memory within its bound, the
  // service alive.
  void ExpectServed(const Served& s, Queue queue = Queue::Free) {
    EXPECT_GT(s.pings, 10);
    EXPECT_EQ(s.answered, s.pings);
    if (queue == Queue::Free) {
      EXPECT_LT(s.worstPingMs, Millis(kOtherPingBound)) << "the second user's /ping waited " << s.worstPingMs << " ms";
    } else {
      EXPECT_LT(s.worstAnswerMs, Millis(kOtherPingBound)) << "a connected /ping of the second user waited "
                                                          << s.worstAnswerMs << " ms for its answer";
      EXPECT_LT(s.medianPingMs, Millis(kOtherPingBound)) << "half the second user's pings waited " << s.medianPingMs
                                                         << " ms or more";
      EXPECT_LT(s.worstPingMs, Millis(kPingBound)) << "the second user's /ping waited " << s.worstPingMs << " ms";
    }
    EXPECT_EQ(s.execStatus, 0);
    EXPECT_EQ(s.execOut, probe_ + "\nargs\nserved\n");
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(s.peak, s.idle + kMemoryBound) << "resident memory grew by " << (s.peak - s.idle) / kMiB << " MiB";
#endif
    EXPECT_EQ(::kill(daemon_->pid(), 0), 0) << "the service is gone";
  }
};

// Idle connections: nobody keeps 6,000 open (12,000 descriptors of the
// service's 8,192), opening a new one for each the service closes. The
// service holds 512 of them; each one more is answered 429 and closed.
TEST_F(SecondUserTest, IdleConnectionsAreBoundedPerUser) {
  const std::string socket = SocketPath();
  const Served s = UnderAttack(
      [socket] {
        std::vector<int> fds;
        int refused = 0;
        std::string refusal;
        for (const auto until = Clock::now() + 6s; Clock::now() < until;) {
          while (fds.size() < 6000 && Clock::now() < until) {
            const int fd = ConnectUnix(socket);
            if (fd < 0) break;
            fds.push_back(fd);
          }
          std::this_thread::sleep_for(100ms);
          for (int& fd : fds) {
            if (!ClosedByService(fd)) continue;
            const std::string answer = ReadUntil(fd, 1 << 12, 100ms);
            if (!answer.empty()) {
              ++refused;
              if (refusal.empty()) refusal = StatusAndBody(answer);
            }
            ::close(fd);
            fd = -1;
          }
          std::erase(fds, -1);
        }
        const std::size_t held = fds.size();
        for (int fd : fds) ::close(fd);
        return "held " + std::to_string(held) + "; refused " + std::to_string(refused) + ": " + refusal;
      },
      1500ms, 3s);
  ExpectServed(s);
  EXPECT_NE(s.attacker.find("; refused "), std::string::npos);
  EXPECT_NE(s.attacker.find(": HTTP/1.1 429 Too Many Requests | too many connections of this user at once (512)"),
            std::string::npos)
      << s.attacker;
  // One user's bound of connections (two descriptors each), the refused
  // connections that wait to be closed (160 at most, of all users), and the
  // second user's own connection and run under way.
  EXPECT_LE(s.peakDescriptors - s.idleDescriptors, 2 * 512 + 160 + 32)
      << "the service held more than one user's bound of connections (" << s.idleDescriptors << " before, "
      << s.peakDescriptors << " at most)";
}

// Answers nobody reads: 600 connections, each sent 2,000 pipelined GET
// /ping and never read. The answers' writes stall; each connection is
// closed once its answer has waited 10 s.
TEST_F(SecondUserTest, AnswersNobodyReadsEndTheirConnections) {
  const std::string socket = SocketPath();
  const Served s = UnderAttack(
      [socket] {
        std::string pings;
        for (int i = 0; i < 2000; ++i) pings += "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
        std::vector<int> fds;
        std::size_t sent = 0;
        for (int i = 0; i < 600; ++i) {
          const int fd = ConnectUnix(socket);
          if (fd < 0) break;
          sent += SendSome(fd, pings);
          fds.push_back(fd);
        }
        // The time limit is 10 s from the answer that stalled.
        std::size_t closed = 0;
        for (const auto until = Clock::now() + 14s; Clock::now() < until && closed < fds.size();) {
          std::this_thread::sleep_for(200ms);
          closed = std::count_if(fds.begin(), fds.end(), ClosedByService);
        }
        for (int fd : fds) ::close(fd);
        return std::to_string(fds.size()) + " connections, " + std::to_string(closed) + " closed by the service; " +
               std::to_string(sent / kMiB) + " MiB sent";
      },
      1500ms, 3s);
  ExpectServed(s);
  EXPECT_EQ(s.attacker.substr(0, s.attacker.find(';')), "600 connections, 600 closed by the service");
}

// Unfinished heads: 1,500 connections, each sent a head that grows by a
// header field of up to 1,000 KiB. A head stops at 8 KiB (431); the
// connections beyond 512 are refused at once.
TEST_F(SecondUserTest, UnfinishedHeadsAreBounded) {
  const std::string socket = SocketPath();
  const Served s = UnderAttack(
      [socket] {
        const std::string fill = "GET /ping HTTP/1.1\r\nX-Fill: " + std::string(1000 * 1024, 'a');
        std::vector<std::pair<int, std::size_t>> conns;  // descriptor, bytes sent
        for (int i = 0; i < 1500; ++i) {
          const int fd = ConnectUnix(socket);
          if (fd < 0) break;
          conns.emplace_back(fd, SendSome(fd, fill));
        }
        std::size_t sent = 0;
        for (const auto until = Clock::now() + 4s; Clock::now() < until;) {
          for (auto& [fd, at] : conns) {
            if (at < fill.size()) at += SendSome(fd, std::string_view(fill).substr(at));
          }
          std::this_thread::sleep_for(10ms);
        }
        int tooLarge = 0;
        for (auto& [fd, at] : conns) {
          sent += at;
          char answer[64] = {};
          if (::recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT) > 0 &&
              std::string_view(answer).starts_with("HTTP/1.1 431 Request Header Fields Too Large")) {
            ++tooLarge;
          }
          ::close(fd);
        }
        return std::to_string(conns.size()) + " connections, " + std::to_string(sent / kMiB) + " MiB sent, " +
               std::to_string(tooLarge) + " answered 431";
      },
      1500ms, 3s);
  ExpectServed(s);
  EXPECT_NE(s.attacker.find(" answered 431"), std::string::npos) << s.attacker;
  EXPECT_EQ(s.attacker.find(" 0 answered 431"), std::string::npos) << s.attacker;
}

// Connect churn: twelve processes of nobody's connect and close as fast as
// they can. The service accepts in batches, so the listen queue keeps room
// for the second user's connections.
TEST_F(SecondUserTest, ConnectChurnKeepsNoOtherUserOut) {
  const std::string socket = SocketPath();
  const Served s = UnderAttack(
      [socket] {
        std::atomic<long> connects{0}, full{0};
        std::vector<pid_t> children;
        int counts[2];
        if (::pipe(counts) != 0) return std::string("no pipe");
        for (int p = 0; p < 12; ++p) {
          const pid_t child = ::fork();
          if (child == 0) {
            long made = 0, refused = 0;
            for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
              const int fd = ConnectUnixNow(socket);
              if (fd >= 0) {
                ++made;
                ::close(fd);
              } else if (errno == EAGAIN) {
                ++refused;
              }
            }
            const long both[2] = {made, refused};
            (void)!::write(counts[1], both, sizeof both);
            _exit(0);
          }
          children.push_back(child);
        }
        ::close(counts[1]);
        long both[2];
        while (::read(counts[0], both, sizeof both) == static_cast<ssize_t>(sizeof both)) {
          connects += both[0];
          full += both[1];
        }
        for (pid_t child : children) ::waitpid(child, nullptr, 0);
        return std::to_string(connects.load()) + " connections in 5 s; the queue full " + std::to_string(full.load()) +
               " times";
      },
      1000ms, 3s);
  ExpectServed(s, Queue::KeptFull);
  EXPECT_EQ(s.execStatus, 0);
  EXPECT_LT(s.execMs, 1000);
}

// The answers the server writes itself and then closes carry Date and
// Content-Length like every answer.
TEST_F(AbuseTest, ClosingAnswersCarryDateAndLength) {
  const std::string socket = SocketPath();
  const auto closing = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // What a connection of nobody's gets for `text`.
  auto answerTo = [socket](const std::string& text) {
    return [socket, text] {
      const int fd = ConnectUnix(socket);
      if (fd < 0) return std::string("cannot connect");
      SendAll(fd, text);
      const std::string answer = ReadUntil(fd, 1 << 16, 20s);
      ::close(fd);
      return answer;
    };
  };
  ForkedNobody notHttp(answerTo("NOT HTTP\r\n\r\n"));
  ForkedNobody longHead(answerTo("GET /ping HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n"));
  ForkedNobody lateHead(answerTo("GET /ping HTTP/1.1\r\nHost: x\r\n"));
  // The connection one beyond a user's bound: a user of its own (uid
  // 65532), whose connections are not those of nobody's above.
  ForkedNobody oneTooMany([socket] {
    std::vector<int> fds;
    for (int i = 0; i < 512; ++i) fds.push_back(ConnectUnix(socket));
    std::this_thread::sleep_for(500ms);
    const int extra = ConnectUnix(socket);
    const std::string answer = ReadUntil(extra, 1 << 16, 5s);
    ::close(extra);
    for (int fd : fds) ::close(fd);
    return answer;
  }, 65532);
  EXPECT_EQ(WithoutDate(notHttp.Result(30s)), closing("400 Bad Request", "400 Bad Request"));
  EXPECT_EQ(WithoutDate(longHead.Result(30s)),
            closing("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
  EXPECT_EQ(WithoutDate(oneTooMany.Result(30s)),
            closing("429 Too Many Requests", "too many connections of this user at once (512)"));
  EXPECT_EQ(WithoutDate(lateHead.Result(30s)), closing("408 Request Timeout", "408 Request Timeout"));
}

}  // namespace
