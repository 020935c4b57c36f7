// The Linux service facility in this process: the is-service check on the
// real environment and parent, and the dispatcher against a notify socket of
// the test's own, stopped with SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "os/service.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace {

using testing_support::ScopedEnv;
using namespace std::chrono_literals;

// Each row gives the three variables and the answer expected with this process's real parent. With
// parent 500, a MANAGERPID of "500" passes and "501" fails. With none set the parent has to be
// process 1, so that row works out its answer at run time and holds in a container too.
TEST(ServicePosix, IsServiceLooksAtTheEnvironmentAndTheParent) {
  const std::string parent = std::to_string(::getppid());
  const std::string other = std::to_string(::getppid() + 1);
  const std::optional<std::string> none;
  const struct {
    const char* name;
    std::optional<std::string> invocation, notify, manager;
    bool service;
  } cases[] = {
      {"nothing set", none, none, none, false},
      {"started by the manager", "abc", "/run/x/notify", parent, true},
      {"another manager", "abc", "/run/x/notify", other, false},
      {"manager is process 1", "abc", "/run/x/notify", none, ::getppid() == 1},
      {"no invocation id", none, "/run/x/notify", parent, false},
      {"no notify socket", "abc", none, parent, false},
  };
  for (const auto& c : cases) {
    // All three variables are put in place for each row, so values the test run itself inherited,
    // for example from a systemd unit, do not decide the outcome.
    ScopedEnv a("INVOCATION_ID", c.invocation);
    ScopedEnv b("NOTIFY_SOCKET", c.notify);
    ScopedEnv m("MANAGERPID", c.manager);
    const auto r = os::IsService();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.service) << c.name;
  }
}

// A datagram socket at a path, playing the service manager's end.
class NotifySocket {
 public:
  // A constructor cannot use gtest's fatal assertions, so the result of bind is kept for the test
  // to check through Bound().
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into a zeroed struct, which keeps the path
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  // The next message, or "" after `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 10s) const {
    // One recv takes exactly one datagram, so messages are never joined, and those not yet read
    // stay queued in the socket. The timeout turns a missing message into a failed comparison
    // instead of a hang. A poll error or an empty datagram also gives "".
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The body reports start pending and running, then blocks in Receive. The manager thread reads
// both messages and raises SIGTERM, which reaches the body as kControlStop. The body then returns
// exit code 3, and that code appears in the last message.
TEST(ServicePosix, DispatcherSpeaksTheNotifyProtocolAndStopsOnSigterm) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  NotifySocket manager(path);
  ASSERT_TRUE(manager.Bound());
  ScopedEnv env("NOTIFY_SOCKET", path);

  struct sigaction before{};
  ::sigaction(SIGTERM, nullptr, &before);

  std::vector<std::uint32_t> received;
  // Starts non-empty so that the later check for no arguments also proves that the body ran and
  // assigned them.
  std::vector<std::string> args = {"not called"};
  // RunServiceDispatcher keeps the calling thread until the body has ended, so the manager's side
  // needs a thread of its own.
  std::thread managerThread([&] {
    EXPECT_EQ(manager.Next(), "STATUS=start pending");
    // The signal must wait for this message: before the dispatcher has taken SIGTERM over, its
    // default action would end the whole test process.
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=running");
    ::kill(::getpid(), SIGTERM);  // the stop request
    EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopped with exit status 3\nEXIT_STATUS=3");
  });
  const auto result = os::RunServiceDispatcher(
      "tolvane-runas", [&](const std::vector<std::string>& a, os::ControlStream& requests, os::StatusStream& statuses) {
        args = a;
        statuses.Send({os::kServiceStartPending, 5, 0, 0});
        statuses.Send({os::kServiceRunning, 5, 0, 0});
        const auto request = requests.Receive();
        if (request) received.push_back(request->code);
        statuses.Send({os::kServiceStopped, 0, 0, 0});  // held back until the exit codes are known
        return os::ServiceExit{true, 3};
      });
  // Joined before the first ASSERT, since a fatal failure returns from the test and destroying a
  // joinable thread calls std::terminate.
  managerThread.join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(args.empty());
  EXPECT_EQ(received, std::vector<std::uint32_t>{os::kControlStop});
  // Silence is expected here, so the wait is short. It also shows that the body's own stopped
  // status and the dispatcher's final one went out as a single message.
  EXPECT_EQ(manager.Next(100ms), "") << "nothing after the final status";

  // SIGTERM is handled as before again.
  struct sigaction after{};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// The body's requests end when it returns by itself: the dispatcher does
// not wait for a signal.
TEST(ServicePosix, DispatcherEndsWithTheBody) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  NotifySocket manager(path);
  ASSERT_TRUE(manager.Bound());
  ScopedEnv env("NOTIFY_SOCKET", path);
  const auto result = os::RunServiceDispatcher("tolvane-runas", [](const std::vector<std::string>&, os::ControlStream&,
                                                                   os::StatusStream& statuses) {
    // No stopped status is sent by this body; the dispatcher builds the final message from the
    // returned ServiceExit alone.
    statuses.Send({os::kServiceStartPending, 5, 0, 0});
    return os::ServiceExit{true, 1};
  });
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // Both messages were queued in the socket while the dispatcher ran, so no second thread is
  // needed to read them.
  EXPECT_EQ(manager.Next(), "STATUS=start pending");
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopped with exit status 1\nEXIT_STATUS=1");
}

// Each bad NOTIFY_SOCKET has to fail with its exact message before the body is called. An empty
// value counts as unset, "/" alone is no usable path, and 201 characters exceed the 108 bytes of
// sun_path. The last row is well formed but nothing exists there, so the error comes from connect.
TEST(ServicePosix, DispatcherWithoutAServiceManager) {
  testing_support::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const struct {
    std::optional<std::string> notify;
    std::string error;
  } cases[] = {
      {std::nullopt, "NOTIFY_SOCKET is not set"},
      {"", "NOTIFY_SOCKET is not set"},
      {"relative/notify", "NOTIFY_SOCKET relative/notify: not a path or an abstract socket name"},
      {"vsock:2:1234", "NOTIFY_SOCKET vsock:2:1234: not a path or an abstract socket name"},
      {"/", "NOTIFY_SOCKET /: not a path or an abstract socket name"},
      {"/" + std::string(200, 'a'), "NOTIFY_SOCKET /" + std::string(200, 'a') + ": name too long"},
      {missing, "connect to NOTIFY_SOCKET " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NOTIFY_SOCKET", c.notify);
    bool called = false;
    const auto result =
        os::RunServiceDispatcher("tolvane-runas", [&](const std::vector<std::string>&, os::ControlStream&,
                                                      os::StatusStream&) {
          called = true;
          return os::ServiceExit{};
        });
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_FALSE(called) << c.error;
  }
}

}  // namespace
