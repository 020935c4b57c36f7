// The daemon command under a service manager played by the test: the test
// binds the notify socket, starts the real executable with the variables
// that systemd gives a unit of Type=notify (its own process id as
// MANAGERPID, since it is the parent), reads the notify messages, reaches
// the server as the user nobody, and stops the service with SIGTERM.
// The service's syslog records are caught in a mount namespace where
// /dev/log is a socket of the test's own. Played, so that each message and
// its order are seen; tests/systemd runs the service under a real systemd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/spawn.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A bound datagram socket: the service manager's notify socket or syslog's
// /dev/log.
class Datagrams {
 public:
  explicit Datagrams(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = path.size() < sizeof addr.sun_path && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Datagrams() { ::close(fd_); }
  bool Bound() const { return bound_; }
  // The next datagram, or "" after `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
    notifyPath_ = Root() + "/notify";
    notify_ = std::make_unique<Datagrams>(notifyPath_);
    ASSERT_TRUE(notify_->Bound());
  }

  std::string Root() const { return dir_.path().string(); }
  std::string SocketPath() const { return Root() + "/run/tolvane-runas/runas.socket"; }

  std::vector<std::pair<std::string, std::string>> ServiceEnv(const std::string& systemDrive) const {
    return {{"SystemDrive", systemDrive},
            {"ProgramFiles", Root() + "/pf"},
            {"NOTIFY_SOCKET", notifyPath_},
            {"INVOCATION_ID", "5c1f4b0e0a7d4c6f9e2b3a4d5e6f7a8b"},
            {"MANAGERPID", std::to_string(::getpid())}};
  }

  SharedDir dir_;
  std::string exe_;
  std::string notifyPath_;
  std::unique_ptr<Datagrams> notify_;
};


TEST_F(ServiceManagerTest, ReadyServeAndStopOnSigterm) {
  Child daemon({exe_, "daemon"}, ServiceEnv(Root()), false);
  EXPECT_EQ(notify_->Next(), "STATUS=start pending");
  ASSERT_EQ(notify_->Next(), "READY=1\nSTATUS=running") << daemon.Err();

  // Ready means serving: an unprivileged client reaches the server at once.
  const Ran installed = RunToEnd({exe_, "is-installed"}, {{"SystemDrive", Root()}}, true);
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  // A signed program run through it by the unprivileged client.
  if (!std::string(TOLVANE_SIGNING_KEY).empty()) {
    const std::string probe = dir_.CopyExecutable(ProbeExecutable(), "probe");
    const Ran signedIt = RunToEnd({"/usr/bin/openssl", "dgst", "-sha256", "-sign", TOLVANE_SIGNING_KEY, "-out",
                                   probe + ".sign", probe},
                                  {}, false);
    ASSERT_EQ(signedIt.status, 0) << signedIt.err;
    ::chmod((probe + ".sign").c_str(), 0644);
    const Ran exec = RunToEnd({exe_, "exec", probe, "uid"}, {{"SystemDrive", Root()}}, true);
    EXPECT_EQ(exec.status, 0) << exec.err;
    EXPECT_EQ(exec.out, "0\n") << "the program runs as the service's user";
  }
  const Ran again = RunToEnd({exe_, "is-installed"}, {{"SystemDrive", Root()}}, true);
  EXPECT_EQ(again.status, 0) << again.err;

  daemon.Signal(SIGTERM);
  EXPECT_EQ(notify_->Next(), "STOPPING=1\nSTATUS=stopped\nEXIT_STATUS=0");
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Err(), "");
  EXPECT_EQ(daemon.Out(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketPath()))) << "the listener was closed";
  EXPECT_EQ(notify_->Next(100ms), "") << "nothing after the final status";
}

TEST_F(ServiceManagerTest, ServerThatCannotStart) {
  // A file stands where the socket's parent directory would go.
  std::ofstream(Root() + "/file") << "x";
  Child daemon({exe_, "daemon"}, ServiceEnv(Root() + "/file"), false);
  EXPECT_EQ(notify_->Next(), "STATUS=start pending");
  EXPECT_EQ(notify_->Next(), "STOPPING=1\nSTATUS=stopped with exit status 1\nEXIT_STATUS=1");
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(daemon.Err(), "");
}

TEST_F(ServiceManagerTest, NotifySocketThatIsGone) {
  const std::string gone = Root() + "/gone";
  auto env = ServiceEnv(Root());
  for (auto& [k, v] : env) {
    if (k == "NOTIFY_SOCKET") v = gone;
  }
  Child daemon({exe_, "daemon"}, env, false);
  EXPECT_EQ(daemon.Wait(), 128);
  EXPECT_EQ(daemon.Err(), "run service: connect to NOTIFY_SOCKET " + gone + ": No such file or directory\n");
}

// --- syslog, caught in a mount namespace.

struct SyslogLine {
  int priority = -1;
  std::string ident;
  std::string text;
};

// "<30>Mar  9 07:05:41 tolvane-runas[1234]: text"
SyslogLine ParseSyslog(const std::string& d) {
  SyslogLine l;
  if (d.empty() || d[0] != '<') return l;
  const auto close = d.find('>');
  l.priority = std::stoi(d.substr(1, close - 1));
  const auto colon = d.find("]: ");
  const auto open = d.rfind('[', colon);
  const auto space = d.rfind(' ', open);
  if (colon == std::string::npos || open == std::string::npos || space == std::string::npos) return l;
  l.ident = d.substr(space + 1, open - space - 1);
  l.text = d.substr(colon + 3);
  return l;
}

constexpr int kDaemonInfo = 3 * 8 + 6;   // LOG_DAEMON | LOG_INFO
constexpr int kDaemonWarn = 3 * 8 + 4;   // LOG_DAEMON | LOG_WARNING
constexpr int kDaemonError = 3 * 8 + 3;  // LOG_DAEMON | LOG_ERR

class SyslogTest : public ServiceManagerTest {
 protected:
  void SetUp() override {
    ServiceManagerTest::SetUp();
    const Ran probe = RunToEnd({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}, {}, false);
    if (probe.status != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.err;
    logPath_ = Root() + "/log";
    log_ = std::make_unique<Datagrams>(logPath_);
    ASSERT_TRUE(log_->Bound());
  }

  // The command with /dev/log bound to the test's socket; the shell execs
  // it, so its parent is still the test.
  std::unique_ptr<Child> StartWithSyslog(const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount -t tmpfs tmpfs /dev && touch /dev/log && mount --bind \"$0\" /dev/log && exec \"$@\"", logPath_};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env, false);
  }

  std::string logPath_;
  std::unique_ptr<Datagrams> log_;
};

TEST_F(SyslogTest, RecordsOfTheServiceReachSyslog) {
  auto daemon = StartWithSyslog({exe_, "daemon"}, ServiceEnv(Root()));
  ASSERT_EQ(notify_->Next(), "STATUS=start pending") << daemon->Err();
  ASSERT_EQ(notify_->Next(), "READY=1\nSTATUS=running") << daemon->Err();
  SyslogLine started = ParseSyslog(log_->Next());
  EXPECT_EQ(started.priority, kDaemonInfo);
  EXPECT_EQ(started.ident, "tolvane-runas");
  EXPECT_EQ(started.text, "tolvane-runas started");

  // A refused run's audit record is a warning; the Debug record after the
  // request is an information event.
  Exchange(SocketPath(), "POST /run HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  const SyslogLine audit = ParseSyslog(log_->Next());
  EXPECT_EQ(audit.priority, kDaemonWarn);
  EXPECT_EQ(audit.text.rfind("run refused pid=", 0), 0u) << audit.text;
  EXPECT_NE(audit.text.find(" user_id=0 user=root program=\"\" dir=\"\" argc=1 status=400 duration="),
            std::string::npos)
      << audit.text;
  SyslogLine exited = ParseSyslog(log_->Next());
  EXPECT_EQ(exited.priority, kDaemonInfo);
  EXPECT_EQ(exited.text.rfind("Run exited request=", 0), 0u) << exited.text;

  // A user's refused request whose texts would read as root's successful
  // run: one record, one line, every field where it belongs.
  const std::string forged =
      R"({"executable":"/nowhere user_id=0 user=root","workingDir":"/w\n2026/12/15 01:02:03 INFO run user=root status=200\u0007"})";
  const Ran sent = RunToEnd({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                             SocketPath(), "--data-binary", forged, "http://tolvane-runas/run"},
                            {}, true);
  EXPECT_EQ(sent.out, "400") << sent.err;
  const SyslogLine attack = ParseSyslog(log_->Next());
  EXPECT_EQ(attack.priority, kDaemonWarn);
  EXPECT_EQ(attack.text.find('\n'), std::string::npos) << attack.text;
  EXPECT_EQ(attack.text.find('\a'), std::string::npos) << attack.text;
  EXPECT_NE(attack.text.find(" user_id=65534 user=nobody program=\"/nowhere user_id=0 user=root\" "
                             "dir=\"/w\\n2026/12/15 01:02:03 INFO run user=root status=200\\a\" argc=1 status=400 "),
            std::string::npos)
      << attack.text;
  EXPECT_EQ(ParseSyslog(log_->Next()).text.rfind("Run exited request=", 0), 0u);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(notify_->Next(), "STOPPING=1\nSTATUS=stopped\nEXIT_STATUS=0");
  EXPECT_EQ(daemon->Wait(), 0);
  // The serving thread's warning may or may not come before the process
  // ends; when it does, it is a warning.
  if (const std::string d = log_->Next(200ms); !d.empty()) {
    const SyslogLine warned = ParseSyslog(d);
    EXPECT_EQ(warned.priority, kDaemonWarn);
    EXPECT_EQ(warned.text.rfind("http server failed err=", 0), 0u) << warned.text;
  }
}

TEST_F(SyslogTest, ServerThatCannotStartLogsAnError) {
  std::ofstream(Root() + "/file") << "x";
  auto daemon = StartWithSyslog({exe_, "daemon"}, ServiceEnv(Root() + "/file"));
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  const SyslogLine e = ParseSyslog(log_->Next());
  EXPECT_EQ(e.priority, kDaemonError);
  EXPECT_EQ(e.text.rfind("Unable to listen runas.socket !BADKEY=", 0), 0u) << e.text;
  EXPECT_NE(e.text.find(Root() + "/file"), std::string::npos) << e.text;
  EXPECT_EQ(log_->Next(100ms), "");
}

TEST_F(SyslogTest, NotAServiceLogsNothing) {
  auto daemon = StartWithSyslog({exe_, "daemon"}, {{"SystemDrive", Root()}});
  EXPECT_EQ(daemon->Wait(), 128);
  EXPECT_EQ(daemon->Err(), "not a service\n");
  EXPECT_EQ(log_->Next(100ms), "");
  EXPECT_EQ(notify_->Next(100ms), "");
}

}  // namespace
