// Linux test helpers: raw AF_UNIX clients, child processes that run in the
// background (optionally as the unprivileged user nobody), and a
// world-readable directory that such a child can use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr unsigned kNobody = 65534;

// Connects to an AF_UNIX socket; -1 on failure.
int ConnectUnix(const std::string& path);

// Sends `request`, optionally half-closes, and reads until the server closes
// the connection or `timeout` passes. `timedOut` tells which.
std::string Exchange(const std::string& path, const std::string& request, bool halfClose = true,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10), bool* timedOut = nullptr);

// A new pseudo-terminal: its master side (open, not a controlling
// terminal of the test) and the path of its slave side; master -1 on failure.
struct PseudoTerminal {
  int master = -1;
  std::string slave;
};
PseudoTerminal OpenPseudoTerminal();

// Reads from `fd` until `want` bytes, the end of the stream or the time-out.
std::string ReadUntil(int fd, std::size_t want, std::chrono::milliseconds timeout);

// A directory under the temporary directory that every user may enter and
// read (mode 0755), removed at the end.
class SharedDir {
 public:
  SharedDir();
  ~SharedDir();
  const std::filesystem::path& path() const { return path_; }
  // Copies a file in, executable by everyone, and returns its path.
  std::string CopyExecutable(const std::string& from, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// A process running in the background, its standard output and error in
// files.
class Child {
 public:
  // Standard input comes from `input` (a file), /dev/null when empty.
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        bool asNobody, const std::string& input = "");
  ~Child();
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end (at most `timeout`, then kills); the exit status, or
  // 1000 + signal number.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

// Runs a command to its end, as nobody when asked; returns its status and
// standard error.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
Ran RunToEnd(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        bool asNobody);

// Signs `path` with the private key `key` by the openssl command-line tool:
// PATH.sign, readable by everyone. The openssl run's status and error.
Ran SignWithKey(const std::string& key, const std::string& path);

// A forked copy of the test process that has dropped to the user nobody
// (or to `uid`, its group the same number; no groups) and runs `body`, for
// attacks that need their own process id or another user than nobody:
// what `body` returns reaches the test through Result(). The child ends
// when `body` returns, or is killed with the object.
class ForkedNobody {
 public:
  explicit ForkedNobody(const std::function<std::string()>& body, unsigned uid = kNobody);
  ~ForkedNobody();
  pid_t pid() const { return pid_; }
  void Kill();
  // What `body` returned (waits up to `timeout` for it); "<no result>" when
  // the child ended without one.
  std::string Result(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int result_ = -1;
};

// Whether the process has a handler for SIGINT (SigCgt in /proc/PID/status):
// local-daemon takes SIGINT only once it serves.
bool CatchesSigint(pid_t pid);

// Waits (up to 5 s) until local-daemon `pid` accepts connections on `socket`
// and takes SIGINT, which it does only once it serves.
bool WaitUntilServing(pid_t pid, const std::string& socket);

}  // namespace testing_support
