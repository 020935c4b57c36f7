#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "os/launch.h"
#include "os/posix/resolve_posix.h"
#include "os/posix/subprocess_posix.h"
#include "os/stream.h"
#include "util/pathrules.h"

extern char** environ;

namespace os {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Runs in the child between fork and exec: async-signal-safe calls only.
// On failure the errno goes to the parent through `report`.
[[noreturn]] void Child(const LaunchOptions& o, int workingDir, char* const* argv, char* const* envp, int report) {
  auto fail = [report]() {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    _exit(127);
  };
  // A standard handle that is absent leaves its slot closed; one that is
  // already in its slot stays.
  const int sources[3] = {o.stdIn, o.stdOut, o.stdErr};
  for (int slot = 0; slot < 3; ++slot) {
    if (sources[slot] < 0) {
      ::close(slot);
    } else if (sources[slot] != slot && ::dup2(sources[slot], slot) < 0) {
      fail();
    }
  }
  // Everything from 3 up closes on exec, the channel excepted.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail();
  if (o.channel && ::fcntl(*o.channel, F_SETFD, 0) != 0) fail();
  if (workingDir >= 0 && ::fchdir(workingDir) != 0) fail();
  if (o.image >= 0) {
    ::syscall(SYS_execveat, o.image, "", argv, envp, AT_EMPTY_PATH);
    // A script's interpreter would have to open the file again by a path,
    // which the image does not have: report it as no program at all.
    char magic[2];
    if (errno == ENOENT && ::pread(o.image, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!') errno = ENOEXEC;
  } else {
    ::execve(o.path.c_str(), argv, envp);
  }
  fail();
  _exit(127);
}

}  // namespace

util::Result<Process> Launch(const LaunchOptions& o) {
  std::vector<std::string> args = o.args.empty() ? std::vector<std::string>{o.path} : o.args;
  for (const auto& s : args) {
    if (HasNul(s)) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, EINVAL));
  }
  for (const auto& s : o.env) {
    if (HasNul(s)) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, EINVAL));
  }
  if (HasNul(o.workingDir) || HasNul(o.path)) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, EINVAL));
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = o.env;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The working directory is found here, in this process's own view of the
  // files (no /proc/PID/... magic link), and entered by its descriptor.
  OwnedHandle workingDir;
  if (!o.workingDir.empty()) {
    auto located = posix::LocatePath(o.workingDir, O_DIRECTORY);
    if (!located) {
      if (auto code = located.error().Code()) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, *code));
      return util::Fail(util::Error::Wrap("fork/exec " + o.path, located.error()));
    }
    workingDir = std::move(*located);
  }

  auto [reportRead, reportWrite] = TRY_CTX("fork/exec " + o.path, CreatePipe());
  // vfork: the child shares this process's memory until it execs, so a
  // server with many threads and mappings pays nothing for copying them.
  // The child only calls async-signal-safe functions on data made above.
  const pid_t pid = ::vfork();
  if (pid < 0) return util::Fail(util::Error::FromSyscall("fork/exec", o.path, errno));
  if (pid == 0) {
    // The child shares the parent's memory: it closes its copy of the
    // descriptor and leaves the owners as they are.
    ::close(reportRead.get());
    Child(o, workingDir.valid() ? workingDir.get() : -1, argv.data(), envp.data(), reportWrite.get());
  }
  reportWrite.reset();
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  reportRead.reset();
  if (n == sizeof childErrno) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, childErrno));
  }
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, e));
  }
  return Process(OwnedHandle(pidfd), static_cast<std::uint32_t>(pid));
}

util::Result<std::uint32_t> Process::Wait() {
  return posix::WaitForExit(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_.get()));
}

void Process::Terminate() const {
  // After the program has been waited for, the pidfd refers to no process
  // and the signal goes nowhere (never to a process that reused the id).
  (void)::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0);
}

util::Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return util::CleanPath(util::PathStyle::Posix, path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return util::Fail(util::Error::FromLastSystemError());
  return util::JoinPath(util::PathStyle::Posix, {buf, path});
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool EnvironmentNamesFoldCase() { return false; }
std::optional<std::string> SystemRootForChildren() { return std::nullopt; }

}  // namespace os
