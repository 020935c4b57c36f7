// exec and run as nobody on a terminal of the test's own (the client's
// controlling terminal, as a login or tmux gives one), against a real
// local-daemon: the program gets a pseudo-terminal of its own, and the
// caller's terminal is given back as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/payload.h"
#include "support/settled.h"
#include "support/spawn.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A terminal that the test holds the other side of, and a command of
// nobody's (or root's) that has it as its controlling terminal (the leader
// of a session of its own, its three standard streams the terminal).
class CallerTerminal {
 public:
  CallerTerminal(const std::vector<std::string>& words, const std::vector<std::pair<std::string, std::string>>& env,
                 bool asNobody = true) {
    pty_ = OpenPseudoTerminal();
    if (pty_.master < 0) return;
    Resize(100, 30);
    std::vector<std::string> argv;
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> envStrings{"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/"};
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envStrings) e.push_back(s.data());
    e.push_back(nullptr);
    const std::string slave = pty_.slave;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int t = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      if (t < 0 || ::ioctl(t, TIOCSCTTY, 0) != 0) _exit(126);
      for (int fd = 0; fd < 3; ++fd) ::dup2(t, fd);
      ::closefrom(3);
      ::execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  ~CallerTerminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (pty_.master >= 0) ::close(pty_.master);
  }
  bool Ok() const { return pty_.master >= 0 && pid_ > 0; }
  pid_t Pid() const { return pid_; }

  void Type(const std::string& keys) const { ASSERT_EQ(::write(pty_.master, keys.data(), keys.size()), ssize_t(keys.size())); }
  // A new window size of the caller's terminal: the kernel tells its
  // foreground group (SIGWINCH).
  void Resize(unsigned short columns, unsigned short rows) const {
    winsize w{};
    w.ws_col = columns;
    w.ws_row = rows;
    ::ioctl(pty_.master, TIOCSWINSZ, &w);
  }
  // The terminal's modes now (the master gives its slave's).
  termios Modes() const {
    termios t{};
    ::tcgetattr(pty_.master, &t);
    return t;
  }
  // Reads what the terminal shows until `text` has come after what earlier
  // calls consumed; true when it came. Everything shown stays in Shown().
  bool Expect(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = shown_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !ReadMore(left)) return false;
    }
  }
  // Reads everything until the terminal has no writer left (EIO) or the
  // time runs out; gives the count of bytes read.
  std::size_t Drain(std::chrono::milliseconds timeout, bool keep = true) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t n = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const std::size_t before = shown_.size();
      if (left <= 0ms || !ReadMore(left)) break;
      n += shown_.size() - before;
      if (!keep) shown_.resize(before);
    }
    return n;
  }
  const std::string& Shown() const { return shown_; }
  // The command's exit status, or 1000 + the signal that ended it; -1 when
  // it had not ended in time (it is then killed).
  int Wait(std::chrono::milliseconds timeout = 30s) {
    if (status_) return *status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = -1;
        return -1;
      }
      // Keep the terminal's output flowing while waiting.
      ReadMore(20ms);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // What it wrote last may still be on its way through the terminal (the
    // kernel hands a terminal's input over from a work queue): it is read
    // too, until nothing more comes for a moment.
    while (ReadMore(50ms)) {
    }
    return *status_;
  }

 private:
  bool ReadMore(std::chrono::milliseconds timeout) {
    pollfd p{pty_.master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(pty_.master, buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  PseudoTerminal pty_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string shown_;
  std::size_t consumed_ = 0;
};

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TOLVANE_SIGNING_KEY).empty()) GTEST_SKIP() << "the built-in certificate's key is not known";
    exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
    probe_ = dir_.CopyExecutable(ProbeExecutable(), "probe");
    bash_ = dir_.CopyExecutable("/bin/bash", "bash");
    for (const auto& p : {probe_, bash_}) Sign(p);
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/setsid", exe_, "local-daemon"}, Env(), false);
    if (!WaitUntilServing(daemon_->pid(), SocketPath())) FAIL() << "local-daemon did not start: " << daemon_->Err();
  }

  std::string Root() const { return dir_.path().string(); }
  std::string SocketPath() const { return Root() + "/run/tolvane-runas/runas.socket"; }
  std::vector<std::pair<std::string, std::string>> Env() const { return {{"SystemDrive", Root()}}; }
  void Sign(const std::string& path) {
    const Ran r = SignWithKey(TOLVANE_SIGNING_KEY, path);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The runner's command `word` for the signed bash running `script`, on
  // the caller's terminal.
  std::unique_ptr<CallerTerminal> OnTerminal(const std::string& word, const std::string& script) {
    auto t = std::make_unique<CallerTerminal>(std::vector<std::string>{exe_, word, bash_, "-c", script}, Env());
    if (!t->Ok()) ADD_FAILURE() << "no terminal";
    return t;
  }

  SharedDir dir_;
  std::string exe_, probe_, bash_;
  std::unique_ptr<Child> daemon_;
};

// The program's standard streams are a terminal, and it is the program's
// controlling terminal (/dev/tty opens), not the caller's: a terminal of
// the program's own session, of the caller's size.
TEST_F(TerminalTest, TheProgramHasATerminalOfItsOwn) {
  auto t = OnTerminal("exec",
                      "tty; for fd in 0 1 2; do [ -t $fd ] && echo \"fd $fd a terminal\"; done; "
                      "echo ctty > /dev/tty && read -r _ _ _ _ _ sid _ < /proc/$$/stat && echo \"session $sid leader $$\"; "
                      "stty size");
  EXPECT_EQ(t->Wait(), 0);
  const std::string& shown = t->Shown();
  EXPECT_NE(shown.find("/dev/pts/"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("not a tty"), std::string::npos) << shown;
  for (const char* fd : {"fd 0 a terminal", "fd 1 a terminal", "fd 2 a terminal", "ctty"}) {
    EXPECT_NE(shown.find(fd), std::string::npos) << fd << ": " << shown;
  }
  // It leads its session.
  const auto at = shown.find("session ");
  ASSERT_NE(at, std::string::npos) << shown;
  std::string sid, leader;
  std::istringstream(shown.substr(at + 8)) >> sid;
  std::istringstream(shown.substr(shown.find("leader ", at) + 7)) >> leader;
  EXPECT_EQ(sid, leader) << shown;
  EXPECT_NE(shown.find("30 100"), std::string::npos) << shown;
}

// Off a terminal too, the program leads a session of its own, without a
// controlling terminal: it never joins the service's session.
TEST_F(TerminalTest, AProgramOffATerminalLeadsItsOwnSession) {
  const Ran r = RunToEnd({"/bin/sh", "-c",
                          exe_ + " exec " + bash_ +
                              " -c 'read -r pid _ _ _ _ sid tty _ < /proc/$$/stat; echo \"$pid $sid $tty\"'"
                              " < /dev/null"},
                         Env(), true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pid, sid, tty;
  std::istringstream(r.out) >> pid >> sid >> tty;
  EXPECT_EQ(sid, pid) << r.out;
  EXPECT_EQ(tty, "0") << r.out;
}

// A local-daemon started in a terminal (root's own session) starts its
// programs outside that session: none can open root's terminal through
// /dev/tty, or be stopped reading it.
TEST_F(TerminalTest, ADaemonOnATerminalKeepsItToItself) {
  SharedDir other;
  const std::string socket = other.path().string() + "/run/tolvane-runas/runas.socket";
  CallerTerminal daemon({exe_, "local-daemon"}, {{"SystemDrive", other.path().string()}}, false);
  ASSERT_TRUE(daemon.Ok());
  ASSERT_TRUE(WaitUntilServing(daemon.Pid(), socket)) << daemon.Shown();
  const Ran r = RunToEnd({"/bin/sh", "-c",
                          exe_ + " exec " + bash_ +
                              " -c 'read -r pid _ _ _ _ sid tty _ < /proc/$$/stat; echo \"$pid $sid $tty\"; "
                              "echo intruder > /dev/tty || echo no-tty' < /dev/null"},
                         {{"SystemDrive", other.path().string()}}, true);
  ::kill(daemon.Pid(), SIGINT);
  EXPECT_EQ(daemon.Wait(), 0);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pid, sid, tty, opened;
  std::istringstream(r.out) >> pid >> sid >> tty >> opened;
  EXPECT_EQ(sid, pid) << r.out;
  EXPECT_EQ(tty, "0") << r.out;
  EXPECT_EQ(opened, "no-tty") << r.out;
  EXPECT_EQ(daemon.Shown().find("intruder"), std::string::npos) << daemon.Shown();
}

// A record that names the caller's own controlling terminal as the
// program's terminal: the service never takes a terminal that is already a
// session's (502, the start refused), and the caller keeps it.
TEST_F(TerminalTest, ATerminalThatIsAlreadyASessionsIsNeverTaken) {
  const auto pty = OpenPseudoTerminal();
  ASSERT_GE(pty.master, 0);
  ::chmod(pty.slave.c_str(), 0666);
  const std::string socket = SocketPath(), probe = probe_, slave = pty.slave;
  ForkedNobody caller([&]() -> std::string {
    if (::setsid() < 0) return "setsid failed";
    const int t = ::open(slave.c_str(), O_RDWR);  // now this session's controlling terminal
    int pair[2];
    if (t < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "no terminal";
    protocol::RunPayload p;
    p.Executable = probe;
    p.Arguments = {probe, "exit", "0"};
    p.ProcessID = static_cast<std::uint32_t>(::getpid());
    p.Stdin = p.Stdout = p.Stderr = static_cast<std::uint64_t>(t);
    p.Terminal = static_cast<std::uint64_t>(pair[1]);
    const std::string body = protocol::EncodeRunPayload(p);
    const std::string answer = Exchange(socket,
                                        "POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body,
                                        false);
    const bool kept = ::tcgetsid(t) == ::getsid(0);
    return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(answer.find("\r\n\r\n") + 4) +
           (kept ? " | kept" : " | taken");
  });
  EXPECT_EQ(caller.Result(), "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ +
                                 ": Operation not permitted | kept");
  ::close(pty.master);
}

// A new size of the caller's terminal reaches the program's.
TEST_F(TerminalTest, TheWindowSizeFollowsTheCallers) {
  auto t = OnTerminal("exec", "while stty size; do read -r x || break; done");
  ASSERT_TRUE(t->Expect("30 100")) << t->Shown();
  t->Resize(120, 40);
  bool resized = false;
  for (int i = 0; i < 100 && !resized; ++i) {
    t->Type("\r");
    resized = t->Expect("40 120", 200ms);
  }
  EXPECT_TRUE(resized) << t->Shown();
  t->Type("\x04");  // end of input at the start of a line
  EXPECT_EQ(t->Wait(), 0) << t->Shown();
}

// A prompt that turns echo off reads a line that never shows: the program's
// terminal does the echo, and the caller's does none.
TEST_F(TerminalTest, APromptWithoutEchoShowsNothingTyped) {
  auto t = OnTerminal("exec", "read -r -s -p 'secret: ' x; echo; echo \"got [$x]\"; read -r -p 'plain: ' y");
  ASSERT_TRUE(t->Expect("secret: ")) << t->Shown();
  const std::size_t from = t->Shown().size();
  t->Type("hunter2\r");
  ASSERT_TRUE(t->Expect("got [hunter2]")) << t->Shown();
  EXPECT_EQ(t->Shown().substr(from, t->Shown().find("got [") - from).find("hunter2"), std::string::npos)
      << t->Shown();
  // With echo on, what is typed shows, once.
  ASSERT_TRUE(t->Expect("plain: ")) << t->Shown();
  t->Type("visible\r");
  EXPECT_EQ(t->Wait(), 0) << t->Shown();
  const std::string after = t->Shown().substr(t->Shown().find("plain: "));
  EXPECT_NE(after.find("visible"), std::string::npos) << after;
  EXPECT_EQ(after.find("visible", after.find("visible") + 1), std::string::npos) << after;
}

// Ctrl+C at the caller's terminal is the program's: one that traps SIGINT
// runs its trap, and run ends with the exit code it chose. Ctrl+\ likewise.
TEST_F(TerminalTest, CtrlCReachesTheProgram) {
  for (const auto& [key, signal] : {std::pair{"\x03", "INT"}, {"\x1c", "QUIT"}}) {
    auto t = OnTerminal("run", std::string("trap 'echo caught; exit 7' ") + signal +
                                   "; echo ready; while :; do sleep 0.1; done");
    ASSERT_TRUE(t->Expect("ready")) << t->Shown();
    t->Type(key);
    EXPECT_TRUE(t->Expect("caught")) << signal << ": " << t->Shown();
    EXPECT_EQ(t->Wait(), 7) << signal << ": " << t->Shown();
  }
}

// 50 MB of output arrive whole, in order, and before exec ends.
TEST_F(TerminalTest, LargeOutputArrivesWhole) {
  constexpr long kLines = 4'000'000;
  std::size_t expected = 0;
  for (long i = 1; i <= kLines; ++i) expected += 7 + std::to_string(i).size();  // "line N\r\n"
  ASSERT_GT(expected, std::size_t{50} << 20);
  auto t = std::make_unique<CallerTerminal>(
      std::vector<std::string>{exe_, "exec", probe_, "lines", std::to_string(kLines)}, Env());
  ASSERT_TRUE(t->Ok());
  const std::size_t seen = t->Drain(120s, false);
  EXPECT_EQ(t->Wait(5s), 0);
  EXPECT_EQ(seen, expected);
}

// The caller's terminal has its modes back after exec, whichever way exec
// ends: the program ended, the service refused it, the client was killed.
TEST_F(TerminalTest, TheCallersModesComeBack) {
  const std::string unsigned_ = dir_.CopyExecutable(ProbeExecutable(), "unsigned");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int signal;  // sent to the client once the terminal is raw; 0: none
    int status;
  } cases[] = {
      {"program ended", {exe_, "exec", bash_, "-c", "echo ready; sleep 0.5"}, 0, 0},
      {"refused", {exe_, "exec", unsigned_}, 0, 128},
      {"SIGTERM", {exe_, "exec", bash_, "-c", "echo ready; sleep 30"}, SIGTERM, 1000 + SIGTERM},
      {"SIGHUP", {exe_, "exec", bash_, "-c", "echo ready; sleep 30"}, SIGHUP, 1000 + SIGHUP},
      {"SIGINT", {exe_, "exec", bash_, "-c", "echo ready; sleep 30"}, SIGINT, 1000 + SIGINT},
  };
  for (const Case& c : cases) {
    CallerTerminal t(c.words, Env());
    ASSERT_TRUE(t.Ok());
    const termios before = t.Modes();
    if (c.signal != 0) {
      ASSERT_TRUE(t.Expect("ready")) << c.name << ": " << t.Shown();
      ASSERT_EQ(t.Modes().c_lflag & (ECHO | ICANON), 0u) << c.name << ": the terminal is not raw";
      ::kill(t.Pid(), c.signal);
    }
    EXPECT_EQ(t.Wait(), c.status) << c.name << ": " << t.Shown();
    EXPECT_TRUE(SameModes(t.Modes(), before)) << c.name;
  }
}

// In an interactive shell with job control: Ctrl+Z stops the program and
// exec together, fg goes on with both; exec in the background neither
// stops nor takes what is typed for the shell.
TEST_F(TerminalTest, JobControlOfTheCallersShell) {
  CallerTerminal t({"/bin/bash", "--norc", "--noprofile", "-i"}, Env());
  ASSERT_TRUE(t.Ok());
  // Each line is typed once the shell asks for it (the prompt "READY> ",
  // which the line itself does not show).
  auto command = [&](const std::string& line) {
    ASSERT_TRUE(t.Expect("READY> ")) << t.Shown();
    t.Type(line + "\r");
  };
  t.Type("PS1='READY''> '; export SystemDrive=" + Root() + "\r");
  command(exe_ + " exec " + bash_ + " -c 'echo sta\"\"rted; read -r line; echo \"got [$line]\"'");
  ASSERT_TRUE(t.Expect("started")) << t.Shown();
  t.Type("\x1a");  // Ctrl+Z
  ASSERT_TRUE(t.Expect("Stopped")) << t.Shown();
  command("echo shell-$((6*7))");
  ASSERT_TRUE(t.Expect("shell-42")) << t.Shown();
  command("fg");
  std::this_thread::sleep_for(300ms);
  t.Type("hello\r");
  ASSERT_TRUE(t.Expect("got [hello]")) << t.Shown();
  command("echo exec-$?");
  ASSERT_TRUE(t.Expect("exec-0")) << t.Shown();

  // In the background: the program's output shows, the job ends by itself.
  command(exe_ + " exec " + probe_ + " lines 3 & wait $!; echo waited-$?");
  ASSERT_TRUE(t.Expect("waited-0")) << t.Shown();
  const std::string background = t.Shown();
  EXPECT_NE(background.find("line 3"), std::string::npos) << background;
  // A background exec whose program waits for input leaves the shell its
  // input.
  command(exe_ + " exec " + bash_ + " -c 'read -r -t 5 x; echo \"bg got [$x]\"' &");
  ASSERT_TRUE(t.Expect("READY> ")) << t.Shown();
  std::this_thread::sleep_for(500ms);
  t.Type("echo typed-for-the-$((1+1))-shell\r");
  ASSERT_TRUE(t.Expect("typed-for-the-2-shell")) << t.Shown();
  ASSERT_TRUE(t.Expect("bg got []", 15s)) << t.Shown();
  t.Type("jobs; exit\r");
  EXPECT_EQ(t.Wait(), 0) << t.Shown();
  EXPECT_EQ(t.Shown().find("Stopped (tty"), std::string::npos) << t.Shown();
  EXPECT_EQ(t.Shown().find("Stopped", t.Shown().find("shell-42")), std::string::npos) << t.Shown();
}

}  // namespace
