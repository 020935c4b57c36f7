// The pieces of the pseudo-terminal relay that need no service: the
// job-control messages over a real socket pair, the typed Ctrl+Z that the
// kernel leaves to the service, and a pseudo-terminal's modes and size.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/terminal.h"
#include "server/run_handler.h"

namespace {

using namespace std::chrono_literals;

// Every message reaches the handler in order, a peer that only holds its
// end open holds nothing up once the program has ended, and the socket's
// end ends the relay.
TEST(JobControl, MessagesArriveInOrderUntilTheEnd) {
  auto pair = os::CreateJobControlPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  for (char m : {os::kSuspendProgram, os::kContinueProgram, 'x'}) {
    ASSERT_TRUE(os::SendJobControl(pair->second.get(), m));
  }
  pair->second.reset();
  std::string seen;
  server::RelayJobControl(pair->first.get(), [&](char m) { seen.push_back(m); }, [] { return false; });
  EXPECT_EQ(seen, "ZCx");

  auto held = os::CreateJobControlPair();
  ASSERT_TRUE(held);
  std::atomic<bool> ended = false;
  std::thread end([&] {
    std::this_thread::sleep_for(100ms);
    ended = true;
  });
  server::RelayJobControl(held->first.get(), [](char) { ADD_FAILURE() << "no message was sent"; },
                          [&] { return ended.load(); });
  end.join();
  EXPECT_TRUE(ended);
  // A handle that is no socket takes no message.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(os::SendJobControl(fds[1], os::kProgramStopped));
  ::close(fds[0]);
  ::close(fds[1]);
}

// A new pseudo-terminal has the modes of the terminal it was opened for
// and the size it was given; Ctrl+Z typed into it counts for the service
// only while its line editing makes it a signal and its foreground group is
// its session leader's (here: no session has it, so never).
TEST(PseudoTerminal, ModesSizeAndTheTypedSuspend) {
  auto model = os::OpenPseudoTerminal(-1, {80, 24});
  ASSERT_TRUE(model) << model.error().Message();
  termios t{};
  ASSERT_EQ(::tcgetattr(model->terminal.get(), &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_cc[VSUSP] = 0x19;
  ASSERT_EQ(::tcsetattr(model->terminal.get(), TCSANOW, &t), 0);

  auto pty = os::OpenPseudoTerminal(model->terminal.get(), {132, 50});
  ASSERT_TRUE(pty) << pty.error().Message();
  termios got{};
  ASSERT_EQ(::tcgetattr(pty->terminal.get(), &got), 0);
  EXPECT_EQ(got.c_lflag & ECHO, 0u);
  EXPECT_EQ(got.c_cc[VSUSP], 0x19);
  EXPECT_EQ(os::ConsoleWindowSize(pty->terminal.get()), (os::ConsoleSize{132, 50}));
  ASSERT_TRUE(os::SetTerminalSize(pty->controller.get(), {90, 20}));
  EXPECT_EQ(os::ConsoleWindowSize(pty->terminal.get()), (os::ConsoleSize{90, 20}));
  EXPECT_FALSE(os::TypedSuspendForLeader(pty->controller.get(), "\x19", 1));
  EXPECT_FALSE(os::TypedSuspendForLeader(pty->controller.get(), "abc", 3));
}

}  // namespace
