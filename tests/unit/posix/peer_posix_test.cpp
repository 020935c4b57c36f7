// The client process of a connection on Linux: opened through SO_PEERPIDFD
// or, as on kernels without it, by the id the socket recorded; refused once
// it is no longer the process that connected with the rights it had.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "os/peer.h"

namespace {

using Opener = util::Result<os::ClientProcess> (*)(std::uint32_t, os::NativeSocket, os::ProcessTime);

const struct {
  const char* name;
  Opener open;
} kOpeners[] = {
    {"OpenPeer", &os::ClientProcess::OpenPeer},
    {"OpenPeerByProcessId", &os::ClientProcess::OpenPeerByProcessId},
};

// Becomes a process of that user, dumpable as after executing a program of
// its own (a change of ids alone makes a process not dumpable).
void dropTo(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
    _exit(3);
  }
}

// A listening socket in the abstract namespace (any user may connect).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sun_family = AF_UNIX;
    const std::string name = "tolvane-peer-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    std::memcpy(addr_.sun_path + 1, name.data(), name.size());
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len_) != 0 || ::listen(fd_, 8) != 0) fd_ = -1;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return fd_ >= 0; }
  // In a child: connects, or ends the child.
  void Connect() const {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr_), len_) != 0) _exit(4);
  }
  int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  static inline int count_ = 0;
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

// A child process that connects (after `before`), then does `after`, says
// so through a pipe and waits to be ended.
class ConnectedChild {
 public:
  ConnectedChild(const Listener& listener, const std::function<void()>& before, const std::function<void()>& after) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, 0) != 0) _exit(6);
      before();
      listener.Connect();
      after();
      (void)!::write(ready[1], "x", 1);
      ::pause();
      _exit(0);
    }
    ::close(ready[1]);
    char c;
    readied_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    conn_ = listener.Accept();
    acceptedAt_ = os::ProcessClockNow();
  }
  ~ConnectedChild() {
    ::close(conn_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return readied_ && conn_ >= 0; }
  // The child was waited for elsewhere: its id is no longer its own.
  void Forget() { pid_ = -1; }
  pid_t pid() const { return pid_; }
  int conn() const { return conn_; }
  os::ProcessTime acceptedAt() const { return acceptedAt_; }

 private:
  pid_t pid_ = -1;
  bool readied_ = false;
  int conn_ = -1;
  os::ProcessTime acceptedAt_ = 0;
};

class PeerPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing to other users needs root";
    ASSERT_TRUE(listener_.ok());
  }
  Listener listener_;
};

// What the client does after it connected, and what the service then says.
TEST_F(PeerPosix, ConfirmedOnlyWhileUnchanged) {
  auto nothing = [] {};
  auto asNobody = [] { dropTo(65534, 65534); };
  const struct {
    const char* name;
    std::function<void()> before, after;
    const char* want;  // nullptr: confirmed
  } cases[] = {
      {"unchanged root", nothing, nothing, nullptr},
      {"unchanged nobody", asNobody, nothing, nullptr},
      {"another group", nothing, [] { (void)!::setresgid(65534, 65534, 65534); },
       "its credentials changed since it connected"},
      {"another effective user", nothing, [] { (void)!::setresuid(0, 65534, 0); },
       "its credentials changed since it connected"},
      {"another file-system group", nothing, [] { (void)!::setresgid(0, 0, 65534); },
       "its credentials changed since it connected"},
      // As after executing a set-id program that gave its ids back.
      {"no longer dumpable", asNobody, [] { (void)!::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); },
       "it is no longer dumpable"},
  };
  for (const auto& opener : kOpeners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opener.name) + ": " + c.name);
      ConnectedChild child(listener_, c.before, c.after);
      ASSERT_TRUE(child.ok());
      auto process = opener.open(static_cast<std::uint32_t>(child.pid()), child.conn(), child.acceptedAt());
      ASSERT_TRUE(process.has_value()) << process.error().Message();
      const auto confirmed = process->ConfirmPeer();
      if (c.want == nullptr) {
        EXPECT_TRUE(confirmed.has_value()) << confirmed.error().Message();
        EXPECT_TRUE(process->Duplicate(0).has_value());
      } else {
        ASSERT_FALSE(confirmed.has_value());
        EXPECT_EQ(confirmed.error().Message(), c.want);
      }
    }
  }
}

TEST_F(PeerPosix, OnlyTheProcessThatConnected) {
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    ConnectedChild child(listener_, [] {}, [] {});
    ASSERT_TRUE(child.ok());
    // Another process than the peer.
    auto other = opener.open(static_cast<std::uint32_t>(::getpid()), child.conn(), child.acceptedAt());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().Message(), "No such process");
    // A connection accepted before the process started cannot be its.
    auto early = opener.open(static_cast<std::uint32_t>(child.pid()), child.conn(), 0);
    ASSERT_TRUE(early.has_value()) << early.error().Message();
    const auto confirmed = early->ConfirmPeer();
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error().Message(), "it started after the connection was accepted");
  }
  // A process opened by its id alone is no peer.
  auto self = os::ClientProcess::Open(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ConfirmPeer().error().Message(), "not opened as the peer of a connection");
}

// The client has ended (and was waited for) before its connection is
// accepted: refused with the reason, as one that ends later is.
TEST_F(PeerPosix, AClientThatHasEndedBeforeTheAccept) {
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      listener_.Connect();
      _exit(0);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const int conn = listener_.Accept();
    ASSERT_GE(conn, 0);
    auto opened = opener.open(static_cast<std::uint32_t>(pid), conn, os::ProcessClockNow());
    ::close(conn);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), "it has ended");
  }
}

// The client ends after it connected and a new process is given its id: on
// a kernel without SO_PEERPIDFD the id leads to that new process, which the
// check refuses.
TEST_F(PeerPosix, AProcessThatTookOverTheIdIsRefused) {
  ConnectedChild gone(listener_, [] {}, [] { _exit(0); });
  const int conn = gone.conn();
  ASSERT_GE(conn, 0);
  const os::ProcessTime acceptedAt = gone.acceptedAt();
  const pid_t old = gone.pid();
  ASSERT_EQ(::waitpid(old, nullptr, 0), old);
  gone.Forget();
  // Start times count in clock ticks: let the successor start a few later.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000 / ::sysconf(_SC_CLK_TCK)));
  pid_t successor = -1;
  for (int attempt = 0; attempt < 100 && successor != old; ++attempt) {
    if (successor > 0) {
      ::kill(successor, SIGKILL);
      ::waitpid(successor, nullptr, 0);
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << old - 1;
    successor = ::fork();
    if (successor == 0) {
      ::pause();
      _exit(0);
    }
  }
  if (successor != old) {
    ::kill(successor, SIGKILL);
    ::waitpid(successor, nullptr, 0);
    GTEST_SKIP() << "the process id was not given again";
  }
  auto byId = os::ClientProcess::OpenPeerByProcessId(static_cast<std::uint32_t>(old), conn, acceptedAt);
  ASSERT_TRUE(byId.has_value()) << byId.error().Message();
  const auto confirmed = byId->ConfirmPeer();
  EXPECT_FALSE(confirmed.has_value());
  if (!confirmed) {
    EXPECT_EQ(confirmed.error().Message(), "it started after the connection was accepted");
  }
  // The kernel's own pidfd knows the process is gone.
  EXPECT_FALSE(os::ClientProcess::OpenPeer(static_cast<std::uint32_t>(old), conn, acceptedAt).has_value());
  ::kill(successor, SIGKILL);
  ::waitpid(successor, nullptr, 0);
}

// A descriptor opened with O_PATH is no standard handle or channel.
TEST_F(PeerPosix, PathOnlyDescriptorsAreRefused) {
  ConnectedChild child(
      listener_, [] { dropTo(65534, 65534); },
      [] {
        const int fd = ::open("/", O_PATH | O_DIRECTORY);
        if (fd < 0 || ::dup2(fd, 20) != 20) _exit(5);
      });
  ASSERT_TRUE(child.ok());
  auto process = os::ClientProcess::OpenPeer(static_cast<std::uint32_t>(child.pid()), child.conn(), child.acceptedAt());
  ASSERT_TRUE(process.has_value()) << process.error().Message();
  auto copy = process->Duplicate(20);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().Message(), "descriptor 20 is an O_PATH descriptor");
  EXPECT_TRUE(process->Duplicate(0).has_value());
}

}  // namespace
