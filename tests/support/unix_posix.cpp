#include "support/unix_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <chrono>
#include <thread>

extern char** environ;

namespace testing_support {

// Returns a connected descriptor that the caller must close, or -1.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The ending zero must fit as well: with the 108 bytes of sun_path on Linux, a path may have
  // 107.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

PseudoTerminal OpenPseudoTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return {};
  // The other side of the terminal cannot be opened until it has been granted and unlocked.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return {};
  }
  return {master, ::ptsname(master)};
}

namespace {

// Reads until `want` bytes, the end of the stream (`closed`) or the time-out.
std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  // One deadline for the whole call, so a peer that sends a byte now and then cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  *closed = false;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A time-out or a failed poll leaves `closed` false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    // Takes whatever has arrived, so the result may be longer than `want`.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read error counts as the end too; on Linux a pseudo-terminal whose other side has closed
    // reports EIO.
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string ReadUntil(int fd, std::size_t want, std::chrono::milliseconds timeout) {
  bool closed;
  return ReadFor(fd, want, timeout, &closed);
}

std::string Exchange(const std::string& path, const std::string& request, bool halfClose,
                     std::chrono::milliseconds timeout, bool* timedOut) {
  int fd = ConnectUnix(path);
  if (fd < 0) return "<connect failed>";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, a peer that has already closed would end the test process with
    // SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A refused send is no failure here: the peer may have answered before it closed, and that
    // answer is still read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Tells the peer that the request is complete while the answer can still come back.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  bool closed;
  // With no limit on the bytes, only the peer's close or the time-out ends the reading.
  std::string out = ReadFor(fd, std::string::npos, timeout, &closed);
  if (timedOut != nullptr) *timedOut = !closed;
  ::close(fd);
  return out;
}

SharedDir::SharedDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("tolvane-shared-" + std::to_string(rd() % 1000000000));
    // mkdir fails on a name already taken, and the next round tries another. The umask may have
    // cut the mode, so chmod sets it again for other users to enter.
    if (::mkdir(p.c_str(), 0755) == 0) {
      ::chmod(p.c_str(), 0755);
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a shared directory");
}

SharedDir::~SharedDir() {
  // The error code keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string SharedDir::CopyExecutable(const std::string& from, const std::string& name) const {
  const auto to = path_ / name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to.string();
}

namespace {

std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) {
      // The equals sign is part of the match, so that setting PATH does not drop PATH_INFO.
      if (kv.rfind(k + "=", 0) == 0) replaced = true;
    }
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A file that is missing gives an empty text and does not fail the test, unlike ReadFileBytes.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// vfork: tests start dozens of children at once from a process with many
// threads and (under AddressSanitizer) a vast mapping; fork would copy its
// page tables for each. The child only makes system calls until exec. (A
// function of its own, so that no variable of the caller lives across the
// vfork.)
pid_t StartChild(const char* in, const char* out, const char* err, char* const* argv, char* const* envp) {
  // The caller is held until the child has called execve or _exit, so the strings behind these
  // pointers stay valid for it.
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::dup2(::open(in, O_RDONLY), 0);
    ::dup2(::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    // Nothing of the test process but what the child is given.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(argv[0], argv, envp);
    // Not exit, which would run the test process's own exit handlers in memory that both still
    // share.
    _exit(127);
  }
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argvIn, const std::vector<std::pair<std::string, std::string>>& env,
             bool asNobody, const std::string& input) {
  char tmpl[] = "/tmp/tolvane-child-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::vector<std::string> argv;
  if (asNobody) {
    // Full path, since execve does not search PATH; the same holds for the first word of argvIn
    // when it runs directly.
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  argv.insert(argv.end(), argvIn.begin(), argvIn.end());
  std::vector<std::string> envStrings = Environment(env);
  const std::string out = (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();
  // All strings and pointer arrays are ready before the vfork, since the child must not allocate
  // in shared memory.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envStrings) e.push_back(s.data());
  e.push_back(nullptr);
  pid_ = StartChild(input.empty() ? "/dev/null" : input.c_str(), out.c_str(), err.c_str(), a.data(), e.data());
}

Child::~Child() {
  // Once a status is known the child has been reaped and its id may belong to another process, so
  // nothing is sent to it.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Child::Signal(int sig) const { ::kill(pid_, sig); }

int Child::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  // Sleeps on a process descriptor until the child ends or time is up.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) return -1;
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    // A signal that interrupts the poll starts it again with the full time-out.
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  // A child that overstays is killed, so that the waitpid below cannot hang; it then reports 1000
  // + 9 = 1009.
  if (ready <= 0) ::kill(pid_, SIGKILL);
  int ws = 0;
  if (::waitpid(pid_, &ws, 0) != pid_) return -1;
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  return *status_;
}

std::string Child::Out() const { return ReadAll(dir_ / "out"); }
std::string Child::Err() const { return ReadAll(dir_ / "err"); }

Ran SignWithKey(const std::string& key, const std::string& path) {
  const Ran r = RunToEnd({"/usr/bin/openssl", "dgst", "-sha256", "-sign", key, "-out", path + ".sign", path}, {}, false);
  ::chmod((path + ".sign").c_str(), 0644);
  return r;
}

Ran RunToEnd(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        bool asNobody) {
  Child c(argv, env, asNobody);
  // Waits first, so that both files are complete when they are read.
  const int status = c.Wait();
  return Ran{status, c.Out(), c.Err()};
}

ForkedNobody::ForkedNobody(const std::function<std::string()>& body, unsigned uid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
    // Changing its ids made the process undumpable; a process that nobody
    // started is not.
    ::prctl(PR_SET_DUMPABLE, 1);
    const std::string out = body();
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  result_ = fds[0];
}

ForkedNobody::~ForkedNobody() {
  Kill();
  if (result_ >= 0) ::close(result_);
}

void ForkedNobody::Kill() {
  // Makes a second call harmless, and guards kill from -1, which would signal every process it may
  // reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ForkedNobody::Result(std::chrono::milliseconds timeout) {
  bool closed;
  std::string out = ReadFor(result_, std::string::npos, timeout, &closed);
  // A child that ended without a text gives "<no result>"; one still running at the time-out gives
  // what has come so far, perhaps nothing.
  return closed && out.empty() ? "<no result>" : out;
}

bool CatchesSigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1 of the hexadecimal mask: SIGINT is 2, so a mask of 4002 has it and
      // 4000 does not.
      return (mask & (1ULL << (SIGINT - 1))) != 0;
    }
  }
  return false;
}


bool WaitUntilServing(pid_t pid, const std::string& socket) {
  // 1000 rounds with 5 ms of sleep each, so it gives up after about five seconds or somewhat more.
  for (int i = 0; i < 1000; ++i) {
    if (const int fd = ConnectUnix(socket); fd >= 0) {
      ::close(fd);
      // A server may listen before its handler is in place, and a SIGINT sent then would simply
      // kill it.
      if (CatchesSigint(pid)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace testing_support
