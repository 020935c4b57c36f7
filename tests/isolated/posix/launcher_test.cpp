// The Linux launcher when its processes are gone: a worker that has ended
// is replaced at the next start; a launcher that has ended gives a clear
// error. Each test runs in a process of its own (the launcher is forked once
// per process). Linux only: Windows has no launcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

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

TEST(Launcher, AWorkerThatHasEndedIsReplaced) {
  ASSERT_TRUE(os::StartLauncher().has_value());
  const std::set<pid_t> launcher = Children();
  ASSERT_EQ(launcher.size(), 1u);
  auto first = RunTrue();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, 0u);
  // The idle worker kept for the next start: the one new child.
  std::set<pid_t> now = Children();
  for (pid_t pid : launcher) now.erase(pid);
  ASSERT_EQ(now.size(), 1u);
  KillChild(*now.begin());
  auto second = RunTrue();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, 0u);
}

TEST(Launcher, ALauncherThatHasEndedIsNamed) {
  ASSERT_TRUE(os::StartLauncher().has_value());
  const std::set<pid_t> launcher = Children();
  ASSERT_EQ(launcher.size(), 1u);
  KillChild(*launcher.begin());
  auto ran = RunTrue();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(), "fork/exec /bin/true: the launcher has ended");
}

}  // namespace
