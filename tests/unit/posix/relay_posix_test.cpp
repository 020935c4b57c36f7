// The console relay of a caller on a terminal: the streams that are the
// terminal become the terminal end of a pseudo-terminal of the relay's own;
// what is typed reaches it, what is written to it appears on the caller's
// terminal, UTF-8 passes both ways, the end of input arrives, and a
// redirected stream is left as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <string>

#include "client/pipe.h"
#include "os/stream.h"
#include "support/unix_posix.h"

namespace {

int CountThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

void WriteAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(ConsoleRelay, ThroughAPseudoTerminal) {
  const auto [master, slavePath] = testing_support::OpenPseudoTerminal();
  ASSERT_GE(master, 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(report[0]);
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);     // no echo back to the master
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);    // output bytes as written
    ::tcsetattr(slave, TCSANOW, &t);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(devnull, 2);  // standard error redirected: no relay for it
    const int before = CountThreads();
    client::initializePipe();
    client::initializePipe();  // a second call does nothing
    const int relays = CountThreads() - before;
    const int given = client::StandardInput().handle;
    const bool replaced = given != 0 && client::StandardOutput().handle == given && ::isatty(given) == 1 &&
                          client::StandardError().handle == 2;
    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x85\n";
    (void)os::WriteHandle(client::StandardOutput().handle, text.data(), text.size());
    std::string input;
    char buf[256];
    while (true) {
      auto n = os::ReadHandle(client::StandardInput().handle, buf, sizeof buf);
      if (!n || *n == 0) break;
      input.append(buf, *n);
    }
    const std::string result = std::to_string(relays) + (replaced ? " replaced " : " kept ") + input;
    (void)!::write(report[1], result.data(), result.size());
    _exit(0);
  }
  ::close(report[1]);
  // The program's output appears on the terminal.
  const std::string shown = testing_support::ReadUntil(master, 12, std::chrono::seconds(10));
  EXPECT_EQ(shown, "h\xC3\xA9llo \xF0\x9F\x98\x85\n");
  // Typed text reaches the program; then the end of input (VEOF), which
  // the caller's terminal, now raw, passes on as a character to the
  // pseudo-terminal's line editing.
  WriteAll(master, "typed \xE2\x82\xAC\n");
  WriteAll(master, "\x04");
  const std::string result = testing_support::ReadUntil(report[0], 1 << 16, std::chrono::seconds(10));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(report[0]);
  ::close(master);
  // Four threads: the relay of the signals, of the output, of job control
  // and of the input.
  EXPECT_EQ(result, "4 replaced typed \xE2\x82\xAC\n");
}

TEST(ConsoleRelay, NoConsoleNoRelay) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const int before = CountThreads();
    client::initializePipe();
    const bool kept = client::StandardInput().handle == 0 && client::StandardOutput().handle == 1 &&
                      client::StandardError().handle == 2;
    const std::string r = std::to_string(CountThreads() - before) + (kept ? " kept" : " replaced");
    (void)!::write(report[1], r.data(), r.size());
    _exit(0);
  }
  ::close(report[1]);
  const std::string result = testing_support::ReadUntil(report[0], 64, std::chrono::seconds(10));
  ::waitpid(pid, nullptr, 0);
  ::close(report[0]);
  EXPECT_EQ(result, "0 kept");
}

}  // namespace
