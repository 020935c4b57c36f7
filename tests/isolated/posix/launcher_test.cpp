// The Linux launcher when its processes are gone: a worker that has ended
// is replaced at the next start; a launcher that has ended is replaced at
// once by the one that stood by; when both are gone the server is told.
// Each test runs in a process of its own (the launcher is made once per
// process). Linux only: Windows has no launcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
