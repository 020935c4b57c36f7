#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/thread.h"
#include "support/unix_posix.h"

namespace {

using namespace std::chrono_literals;

// A child made by fork inherits the bookkeeping of its parent's waiting
// threads but not the threads: a body it starts must still run.
TEST(DetachedThreads, AForkedChildRunsItsBodies) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(os::StartDetachedThread([&] { ran = true; }).has_value());
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ran);
  std::this_thread::sleep_for(50ms);  // the thread now waits for the next body

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const int out = report[1];
    (void)os::StartDetachedThread([out] { (void)!::write(out, "ran", 3); });
    std::this_thread::sleep_for(5s);
    _exit(0);
  }
  ::close(report[1]);
  const std::string got = testing_support::ReadUntil(report[0], 3, 5s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(report[0]);
  EXPECT_EQ(got, "ran");
}

}  // namespace
