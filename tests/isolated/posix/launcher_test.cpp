// The Linux launcher when its processes are gone: a worker that has ended
// is replaced at the next start; a launcher that has ended is replaced at
// once by the one that stood by; when both are gone the server is told.
// And the program's process that confirms the caller it took descriptors
// from, with nobody waiting on the way.
// Each test runs in a process of its own (the launcher is made once per
// process). Linux only: Windows has no launcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "os/launch.h"
#include "os/peer.h"
#include "support/older_kernel_posix.h"

namespace {

// The children of this thread: the launcher it forked, and the workers
// (cloned with CLONE_PARENT, so children of the launcher's parent thread).
std::set<pid_t> Children() {
  std::set<pid_t> children;
  std::ifstream list("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  for (pid_t pid; list >> pid;) children.insert(pid);
  return children;
}

// Ends a child of this process and waits for it.
void KillChild(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

util::Result<std::uint32_t> RunTrue() {
  os::LaunchOptions o;
  o.path = "/bin/true";
  o.args = {"/bin/true"};
  o.stdIn = 0;
  o.stdOut = 1;
  o.stdErr = 2;
  auto p = TRY(os::Launch(o));
  return p.Wait();
}

// Whether the child `pid` of this process is still there, ended and not
// reaped (a zombie) included.
bool Zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t at = text.rfind(')');
  return at != std::string::npos && at + 2 < text.size() && text[at + 2] == 'Z';
}

// Waits up to 5 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// The launcher that serves and the one that stands by: the children of
// this thread but `workers`.
std::set<pid_t> Launchers(const std::set<pid_t>& workers = {}) {
  std::set<pid_t> launchers;
  Eventually([&] {
    launchers = Children();
    for (pid_t pid : workers) launchers.erase(pid);
    return launchers.size() == 2;
  });
  return launchers;
}

TEST(Launcher, AWorkerThatHasEndedIsReplaced) {
  ASSERT_TRUE(os::StartLauncher().has_value());
  const std::set<pid_t> launchers = Launchers();
  ASSERT_EQ(launchers.size(), 2u);
  auto first = RunTrue();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, 0u);
  // The idle worker kept for the next start: the one new child.
  std::set<pid_t> now = Children();
  for (pid_t pid : launchers) now.erase(pid);
  ASSERT_EQ(now.size(), 1u);
  KillChild(*now.begin());
  // A worker that is killed leaves its exec link directory, empty.
  const std::string links = "/run/tolvane-runas-exec-" + std::to_string(*now.begin());
  struct stat st {};
  if (::stat(links.c_str(), &st) == 0) {
    EXPECT_EQ(::rmdir(links.c_str()), 0) << links << " is not empty";
  }
  auto second = RunTrue();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, 0u);
}

// Either launcher that ends (as root or the OOM killer can end it) is
// replaced at once and reaped: starts go on, and no zombie stays.
TEST(Launcher, ALauncherThatHasEndedIsReplaced) {
  ASSERT_TRUE(os::StartLauncher().has_value());
  std::set<pid_t> launchers = Launchers();
  ASSERT_EQ(launchers.size(), 2u);
  // The worker kept idle, which outlives the launcher that made it.
  ASSERT_TRUE(RunTrue().has_value());
  std::set<pid_t> workers = Children();
  for (pid_t pid : launchers) workers.erase(pid);
  ASSERT_EQ(workers.size(), 1u);
  for (int round = 0; round < 4; ++round) {
    // The one that serves (the older) in even rounds, the one that stands
    // by in odd ones.
    const pid_t victim = round % 2 == 0 ? *launchers.begin() : *launchers.rbegin();
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return ::kill(victim, 0) != 0; })) << "round " << round << ": a zombie stays";
    auto ran = RunTrue();
    ASSERT_TRUE(ran.has_value()) << "round " << round << ": " << ran.error().Message();
    EXPECT_EQ(*ran, 0u);
    EXPECT_TRUE(os::LauncherServes());
    launchers = Launchers(workers);
    ASSERT_EQ(launchers.size(), 2u) << "round " << round;
    EXPECT_EQ(launchers.count(victim), 0u);
    for (pid_t pid : launchers) EXPECT_FALSE(Zombie(pid));
  }
}

// Both at once: none can take their place without the server's own
// descriptor table (which holds its callers' files). The server is told,
// and starts fail with a clear error.
TEST(Launcher, WhenNoLauncherIsLeftTheServerIsTold) {
  std::mutex lock;
  std::optional<std::string> told;
  ASSERT_TRUE(os::StartLauncher([&](util::Error e) {
                std::lock_guard guard(lock);
                told = e.Message();
              }).has_value());
  const std::set<pid_t> launchers = Launchers();
  ASSERT_EQ(launchers.size(), 2u);
  for (pid_t pid : launchers) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return told.has_value();
  }));
  EXPECT_EQ(told.value_or(""), "the launcher has ended");
  EXPECT_FALSE(os::LauncherServes());
  auto ran = RunTrue();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(), "fork/exec /bin/true: the launcher has ended");
  for (pid_t pid : launchers) EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << "a zombie stays";
}

// A caller (of the user nobody when `asNobody`) that connects, then does `after`, with its
// standard output on a pipe whose other end the test reads; the test holds
// it as the server holds a peer (ClientProcess::OpenPeer at the accept).
class Caller {
 public:
  Caller(bool asNobody, const std::function<void()>& after) {
    int ready[2], out[2];
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "tolvane-launcher-test-" + std::to_string(::getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dumpable, as after executing a program of its own.
      if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                       ::setresuid(65534, 65534, 65534) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)) {
        _exit(3);
      }
      if (::dup2(out[1], 1) != 1) _exit(3);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), length) != 0) _exit(4);
      after();
      (void)!::write(ready[1], "x", 1);
      ::pause();
      _exit(0);
    }
    ::close(ready[1]);
    ::close(out[1]);
    output_ = out[0];
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    auto opened = os::ClientProcess::OpenPeer(static_cast<std::uint32_t>(pid_), conn, os::ProcessClockNow());
    ::close(conn);
    char c;
    if (opened && ::read(ready[0], &c, 1) == 1) process_ = std::move(*opened);
    ::close(ready[0]);
  }
  ~Caller() {
    ::close(listener_);
    ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const os::ClientProcess* process() const { return process_ ? &*process_ : nullptr; }
  // What reached the caller's standard output, up to `enough` bytes or
  // what came within `within`.
  std::string Output(std::chrono::milliseconds within, std::size_t enough) const {
    std::string got;
    pollfd p{output_, POLLIN, 0};
    char buf[256];
    while (got.size() < enough && ::poll(&p, 1, static_cast<int>(within.count())) > 0) {
      const ssize_t n = ::read(output_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int listener_ = -1;
  pid_t pid_ = -1;
  int output_ = -1;
  std::optional<os::ClientProcess> process_;
};

// The program's process takes the caller's standard output and confirms
// the caller itself, before the program executes: a caller whose ids
// changed, or that is no longer dumpable (as after a set-id program), since
// it connected lends nothing to a program, and the start says why; an
// unchanged one does. The server does not look again meanwhile.
void ConfirmsTheCallerItTookFrom() {
  ASSERT_TRUE(os::StartLauncher().has_value());
  const struct {
    const char* name;
    bool asNobody;
    std::function<void()> after;
    std::optional<std::string_view> refused;  // nullopt: the program runs
  } cases[] = {
      {"unchanged nobody", true, [] {}, std::nullopt},
      {"unchanged root", false, [] {}, std::nullopt},
      {"another group", false, [] { (void)!::setresgid(65534, 65534, 65534); }, os::kPeerIdsChanged},
      {"another saved user", false, [] { (void)!::setresuid(0, 0, 65534); }, os::kPeerIdsChanged},
      {"no longer dumpable", true, [] { (void)!::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }, os::kPeerNotDumpable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller caller(c.asNobody, c.after);
    ASSERT_NE(caller.process(), nullptr);
    os::LaunchOptions o;
    o.path = "/bin/sh";
    o.args = {"/bin/sh", "-c", "echo ran"};
    o.stdIn = o.stdErr = 2;
    o.lender = caller.process();
    o.lent[1] = 1;
    std::optional<std::string> changed;
    o.lenderChanged = [&](util::Error why) { changed = why.Message(); };
    auto started = os::Launch(o);
    if (!c.refused) {
      ASSERT_TRUE(started.has_value()) << started.error().Message();
      EXPECT_EQ(started->Wait().value_or(99), 0u);
      EXPECT_EQ(changed, std::nullopt);
      EXPECT_EQ(caller.Output(std::chrono::milliseconds(2000), 4), "ran\n");
      continue;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Message(), "fork/exec /bin/sh: the caller changed while its handles were taken");
    EXPECT_EQ(changed, std::string(*c.refused));
    EXPECT_EQ(caller.Output(std::chrono::milliseconds(200), 1), "") << "the program ran";
  }
}

// The ids come from the caller's pidfd (PIDFD_GET_INFO).
TEST(Launcher, TheProgramsProcessConfirmsTheCallerItTookFrom) { ConfirmsTheCallerItTookFrom(); }

// A kernel without PIDFD_GET_INFO (nor SO_PEERPIDFD): the ids come from
// the caller's /proc status, read by hand.
TEST(Launcher, TheProgramsProcessConfirmsTheCallerOnAnOlderKernel) {
  ASSERT_TRUE(testing_support::ActAsAnOlderKernel());
  ConfirmsTheCallerItTookFrom();
}

}  // namespace
