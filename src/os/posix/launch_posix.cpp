#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "os/launch.h"
#include "os/posix/launcher_posix.h"
#include "os/posix/resolve_posix.h"
#include "os/posix/subprocess_posix.h"
#include "os/stream.h"
#include "util/pathrules.h"

extern char** environ;

namespace os {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// "fork/exec PATH: <system text>", or the cause's own text after the path.
util::Error StartError(const std::string& path, util::Error cause) {
  if (auto code = cause.Code()) return util::Error::FromSyscall("fork/exec", path, *code);
  return util::Error::Wrap("fork/exec " + path, std::move(cause));
}

// Starts the plan from this process itself (no launcher: a client's own
// start, a test's). The child reports a failed step through a pipe.
util::Result<pid_t> StartHere(const posix::ChildPlan& plan) {
  auto [reportRead, reportWrite] = TRY(CreatePipe());
  // vfork: the child shares this process's memory until it execs, so a
  // process with many threads and mappings pays nothing for copying them.
  // The child only calls async-signal-safe functions on data made before.
  const pid_t pid = ::vfork();
  if (pid < 0) return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(errno)));
  if (pid == 0) {
    // The child shares the parent's memory: it closes its copy of the
    // descriptor and leaves the owners as they are.
    ::close(reportRead.get());
    posix::StartProgramInChild(plan, reportWrite.get());
  }
  reportWrite.reset();
  posix::LaunchReport report;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof report) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(report.value)));
  }
  return pid;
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
  // execve's entries are char* const*; nothing writes through them.
  envp.reserve(o.env.size() + 1);
  for (const auto& s : o.env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  // The working directory is found here, in this process's own view of the
  // files (no /proc/PID/... magic link), and entered by its descriptor.
  OwnedHandle workingDir;
  if (!o.workingDir.empty() && o.workingDirHandle < 0) {
    auto located = posix::LocatePath(o.workingDir, O_DIRECTORY);
    // Named whatever went wrong: "fork/exec PATH: open DIR: <system text>".
    if (!located) return util::Fail(util::Error::Wrap("fork/exec " + o.path, std::move(located).error()));
    workingDir = std::move(*located);
  }

  posix::ChildPlan plan;
  plan.path = o.path.c_str();
  plan.image = o.image;
  plan.workingDir = o.workingDirHandle >= 0 ? o.workingDirHandle : workingDir.valid() ? workingDir.get() : -1;
  plan.std[0] = o.stdIn;
  plan.std[1] = o.stdOut;
  plan.std[2] = o.stdErr;
  plan.channel = o.channel ? *o.channel : -1;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.newGroup = o.ownTree;
  plan.controllingTerminal = o.ownTree && o.terminal;
  plan.fileLimit = posix::StartingFileLimit();
  bool anyLent = false;
  for (int i = 0; i < 4; ++i) {
    if (!o.lent[i]) continue;
    anyLent = true;
    plan.lent[i] = static_cast<int>(*o.lent[i]);
  }
  if (anyLent) {
    // Only a launcher's process can take them: a child of this process
    // would hold, and close, every other request's files.
    if (o.lender == nullptr || !posix::LauncherRunning()) {
      return util::Fail(util::Error::FromSyscall("fork/exec", o.path, EINVAL));
    }
    plan.lender = o.lender->Handle();
    if (o.lenderChanged) {
      // Only a peer can be confirmed, as ConfirmPeer refuses any other.
      const auto peer = o.lender->AsConnected();
      if (!peer) {
        o.lenderChanged(util::Error::New(std::string(kNotAPeer)));
        return util::Fail(StartError(o.path, util::Error::New("the caller changed while its handles were taken")));
      }
      plan.lenderPid = static_cast<pid_t>(peer->pid);
      plan.lenderUid = peer->uid;
      plan.lenderGid = peer->gid;
    }
  }
  if (o.owner) plan.owner = &*o.owner;
  posix::LenderChange refused = posix::kLenderSame;
  auto started = posix::LauncherRunning() ? posix::LaunchThroughLauncher(plan, &refused) : StartHere(plan);
  if (!started && refused != posix::kLenderSame && o.lenderChanged) {
    const std::string_view reason = refused == posix::kLenderEnded        ? kPeerEnded
                                    : refused == posix::kLenderIdsChanged ? kPeerIdsChanged
                                                                          : kPeerNotDumpable;
    o.lenderChanged(util::Error::New(std::string(reason)));
  }
  if (!started) return util::Fail(StartError(o.path, started.error()));
  const pid_t pid = *started;
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return util::Fail(util::Error::FromSyscall("fork/exec", o.path, e));
  }
  return Process(OwnedHandle(pidfd), static_cast<std::uint32_t>(pid), OwnedHandle(), o.ownTree, o.owner);
}

util::Result<void> StartLauncher(std::function<void(util::Error)> lost) { return posix::StartLauncher(std::move(lost)); }
bool LauncherServes() { return posix::LauncherServes(); }

std::uint64_t ChannelValueInProgram(const LentHandle& channel) {
  return channel.Lent() ? 3 : HandleValue(channel.Own());
}

bool PseudoConsoleAvailable() { return false; }

util::Result<std::uint32_t> Process::Wait(const std::function<void()>& stopped) {
  const auto pidfd = static_cast<id_t>(handle_.get());
  if ((group_ || stopped) && !endSeen_) {
    // The leader's end, without waiting for it: its id, the group's, stays
    // taken until what is left of the group has been ended. A stop on the
    // way is taken (so that it is not reported again) and told.
    siginfo_t info{};
    for (;;) {
      info = {};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED | WNOWAIT | (stopped ? WSTOPPED : 0)) != 0) {
        if (errno != EINTR) return util::Fail(util::Error::FromLastSystemError());
        continue;
      }
      if (info.si_code != CLD_STOPPED) break;
      siginfo_t taken{};
      (void)::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &taken, WSTOPPED | WNOHANG);
      stopped();
    }
  }
  if (group_) {
    std::lock_guard lock(*reaping_);
    (void)::kill(-static_cast<pid_t>(id_), SIGKILL);
    auto code = posix::WaitForExit(static_cast<idtype_t>(P_PIDFD), pidfd);
    *reaped_ = true;
    return code;
  }
  return posix::WaitForExit(static_cast<idtype_t>(P_PIDFD), pidfd);
}

namespace {

// Whether process `pid` takes SIGTSTP's default action: the signal is in
// neither its ignored nor its caught set (/proc/PID/status).
bool takesDefaultStop(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::uint64_t bit = std::uint64_t{1} << (SIGTSTP - 1);
  bool seen = false;
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"SigIgn:", "SigCgt:"}) {
      if (line.rfind(key, 0) != 0) continue;
      seen = true;
      if ((std::strtoull(line.c_str() + std::strlen(key), nullptr, 16) & bit) != 0) return false;
    }
  }
  return seen;
}

}  // namespace

void Process::Suspend() const {
  std::lock_guard lock(*reaping_);
  if (*reaped_ || !takesDefaultStop(static_cast<pid_t>(id_))) return;
  if (group_) (void)::kill(-static_cast<pid_t>(id_), SIGSTOP);
  (void)::syscall(SYS_pidfd_send_signal, handle_.get(), SIGSTOP, nullptr, 0);
}

void Process::Continue() const {
  std::lock_guard lock(*reaping_);
  if (*reaped_) return;
  if (group_) (void)::kill(-static_cast<pid_t>(id_), SIGCONT);
  (void)::syscall(SYS_pidfd_send_signal, handle_.get(), SIGCONT, nullptr, 0);
}

bool Process::EndsWithin(std::chrono::milliseconds within, const std::function<void()>& stopped) const {
  // A pidfd tells an end, not a stop: a program whose stops are told is
  // looked at in slices of 20 ms.
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const auto slice = stopped ? std::min(left, std::chrono::milliseconds(20)) : left;
    pollfd p{handle_.get(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 0)));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      endSeen_ = true;
      return true;
    }
    if (stopped) {
      siginfo_t taken{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_.get()), &taken, WSTOPPED | WNOHANG) == 0 &&
          taken.si_pid != 0 && taken.si_code == CLD_STOPPED) {
        stopped();
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

void Process::Leave() {
  {
    std::lock_guard lock(*reaping_);
    if (*reaped_) return;
    if (group_) (void)::kill(-static_cast<pid_t>(id_), SIGKILL);
    *reaped_ = true;  // the group's id may pass to another once reaped
  }
  posix::ReapLater(static_cast<pid_t>(id_), owner_ ? &*owner_ : nullptr);
}

// A program here is never on a pseudoconsole: a caller on a terminal gives
// it a pseudo-terminal, whose size the caller sets itself.
util::Result<void> Process::ResizeConsole(ConsoleSize) { return util::Fail("the program has no pseudoconsole"); }

void Process::Terminate() const {
  if (group_) {
    std::lock_guard lock(*reaping_);
    if (!*reaped_) (void)::kill(-static_cast<pid_t>(id_), SIGKILL);
  }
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
