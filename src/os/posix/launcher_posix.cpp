#include "os/posix/launcher_posix.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/handle.h"

namespace os::posix {
namespace {

// The plan's descriptors travel in this order, those present only.
enum Slot { kImage, kWorkingDir, kStdIn, kStdOut, kStdErr, kChannel, kSlots };

struct PlanHeader {
  std::uint32_t present = 0;  // bit i: slot i travels
  std::int32_t channelNumber = -1;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint64_t dataBytes = 0;  // path, words, entries, each ending in NUL
};

// A plan's words and entries travel in pieces of this size (one message of
// the socket each).
constexpr std::size_t kPiece = 64 * 1024;
// More than any plan the server makes (its records are bounded far below).
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{1} << 30;

std::atomic<int> controlSocket{-1};

// Sends `bytes` as one message with `fds` attached.
bool SendWithDescriptors(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t count) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSlots)] = {};
  iovec iov{const_cast<void*>(bytes), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// Receives one message into `bytes` and up to `max` descriptors (close on
// exec); gives the message's size (0: end of file; -1: errno) and sets
// `count`. A message or descriptors that did not fit fail with EPROTO.
ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t size, int* fds, std::size_t max,
                               std::size_t& count) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSlots)];
  iovec iov{bytes, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * max);
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  count = 0;
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < k; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (count < max) {
        fds[count++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    errno = EPROTO;
    return -1;
  }
  return n;
}

// The new process of one start: receives the plan on `start` and starts
// it. Async-signal-safe calls only (it is a copy of the launcher, itself a
// fork of a process with threads); memory comes from mmap.
[[noreturn]] void NewProcess(int start, int control, const sigset_t& mask) {
  ::close(control);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  auto fail = [start](int e) {
    const LaunchReport r{kReportErrno, e};
    (void)!::send(start, &r, sizeof r, MSG_NOSIGNAL);
    _exit(127);
  };

  PlanHeader h;
  int fds[kSlots];
  std::size_t count = 0;
  const ssize_t n = ReceiveWithDescriptors(start, &h, sizeof h, fds, kSlots, count);
  if (n < 0) fail(errno);
  if (n != sizeof h || h.dataBytes > kMaxDataBytes || h.dataBytes == 0) fail(EPROTO);
  if (static_cast<std::size_t>(__builtin_popcount(h.present)) != count) fail(EPROTO);

  const std::size_t pointers = (std::size_t{h.argc} + h.envc + 2) * sizeof(char*);
  void* mem = ::mmap(nullptr, pointers + h.dataBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) fail(errno);
  char** words = static_cast<char**>(mem);
  char* data = static_cast<char*>(mem) + pointers;
  for (std::uint64_t got = 0; got < h.dataBytes;) {
    std::size_t none = 0;
    const std::size_t want = static_cast<std::size_t>(h.dataBytes - got);
    const ssize_t k = ReceiveWithDescriptors(start, data + got, want < kPiece ? want : kPiece, nullptr, 0, none);
    if (k < 0) fail(errno);
    if (k == 0) fail(EPROTO);
    got += static_cast<std::uint64_t>(k);
  }
  if (data[h.dataBytes - 1] != '\0') fail(EPROTO);

  // path, argc words, envc entries.
  char* p = data;
  char* const end = data + h.dataBytes;
  auto next = [&]() -> char* {
    if (p >= end) fail(EPROTO);
    char* s = p;
    p += std::strlen(p) + 1;
    return s;
  };
  ChildPlan plan;
  plan.path = next();
  for (std::uint32_t i = 0; i < h.argc; ++i) words[i] = next();
  words[h.argc] = nullptr;
  char** env = words + h.argc + 1;
  for (std::uint32_t i = 0; i < h.envc; ++i) env[i] = next();
  env[h.envc] = nullptr;
  plan.argv = words;
  plan.envp = env;

  int slot[kSlots];
  for (int i = 0, k = 0; i < kSlots; ++i) slot[i] = (h.present & (1u << i)) != 0 ? fds[k++] : -1;
  plan.image = slot[kImage];
  plan.workingDir = slot[kWorkingDir];
  plan.std[0] = slot[kStdIn];
  plan.std[1] = slot[kStdOut];
  plan.std[2] = slot[kStdErr];
  if (slot[kChannel] >= 0) {
    // The channel takes the number it has in the server; whatever of this
    // process stands there moves first.
    const int target = h.channelNumber;
    if (target < 0) fail(EPROTO);
    int* inUse[] = {&plan.image, &plan.workingDir, &plan.std[0], &plan.std[1], &plan.std[2], &start};
    for (int* fd : inUse) {
      if (*fd != target) continue;
      const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) fail(errno);
      *fd = moved;
    }
    if (slot[kChannel] != target && ::dup2(slot[kChannel], target) < 0) fail(errno);
    plan.channel = target;
  }
  StartProgramInChild(plan, start);
}

[[noreturn]] void LauncherMain(int control, const sigset_t& callerMask) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // The control socket at 3, nothing else above the standard slots, and
  // those slots open, so that no received descriptor ever lands in one.
  if (control != 3 && ::dup3(control, 3, O_CLOEXEC) < 0) _exit(127);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  if (control < 3) ::close(control);
  control = 3;
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) _exit(127);
  }
  for (;;) {
    char byte;
    int start = -1;
    std::size_t count = 0;
    const ssize_t n = ReceiveWithDescriptors(control, &byte, 1, &start, 1, count);
    if (n == 0 || (n < 0 && errno != EPROTO)) _exit(0);  // the server has ended
    if (count == 0) continue;
    const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid == 0) NewProcess(start, control, callerMask);
    const LaunchReport r{kReportPid, pid < 0 ? -errno : static_cast<int>(pid)};
    (void)!::send(start, &r, sizeof r, MSG_NOSIGNAL);
    ::close(start);
  }
}

util::Error SystemError(int code) { return util::Error::FromSystem(static_cast<util::SystemCode>(code)); }
util::Error LauncherEnded() { return util::Error::New("the launcher has ended"); }

}  // namespace

[[noreturn]] void StartProgramInChild(const ChildPlan& plan, int report) {
  auto fail = [report]() {
    const LaunchReport r{kReportErrno, errno};
    (void)!::write(report, &r, sizeof r);
    _exit(127);
  };
  // A standard handle that is absent leaves its slot closed; one that is
  // already in its slot stays.
  for (int slot = 0; slot < 3; ++slot) {
    const int source = plan.std[slot];
    if (source < 0) {
      ::close(slot);
    } else if (source != slot && ::dup2(source, slot) < 0) {
      fail();
    }
  }
  // Everything from 3 up closes on exec, the channel excepted.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail();
  if (plan.channel >= 0 && ::fcntl(plan.channel, F_SETFD, 0) != 0) fail();
  if (plan.workingDir >= 0 && ::fchdir(plan.workingDir) != 0) fail();
  if (plan.image >= 0) {
    ::syscall(SYS_execveat, plan.image, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    // A script's interpreter would have to open the file again by a path,
    // which the image does not have: report it as no program at all.
    char magic[2];
    if (errno == ENOENT && ::pread(plan.image, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!') {
      errno = ENOEXEC;
    }
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  fail();
  _exit(127);
}

util::Result<void> StartLauncher() {
  static std::mutex once;
  std::lock_guard lock(once);
  if (controlSocket.load() >= 0) return {};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return util::Fail(SystemError(errno));
  sigset_t callerMask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &callerMask);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return util::Fail(SystemError(e));
  }
  if (pid == 0) LauncherMain(sv[1], callerMask);
  ::close(sv[1]);
  controlSocket.store(sv[0]);
  return {};
}

bool LauncherRunning() { return controlSocket.load() >= 0; }

util::Result<pid_t> LaunchThroughLauncher(const ChildPlan& plan) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return util::Fail(SystemError(errno));
  OwnedHandle mine(sv[0]), theirs(sv[1]);
  const char byte = 0;
  const int theirsFd = theirs.get();
  if (!SendWithDescriptors(controlSocket.load(), &byte, 1, &theirsFd, 1)) {
    if (errno == EPIPE || errno == ECONNRESET) return util::Fail(LauncherEnded());
    return util::Fail(SystemError(errno));
  }
  theirs.reset();

  PlanHeader h;
  std::string data(plan.path);
  data.push_back('\0');
  for (char* const* w = plan.argv; *w != nullptr; ++w, ++h.argc) data.append(*w).push_back('\0');
  for (char* const* e = plan.envp; *e != nullptr; ++e, ++h.envc) data.append(*e).push_back('\0');
  h.dataBytes = data.size();
  const int bySlot[kSlots] = {plan.image, plan.workingDir, plan.std[0], plan.std[1], plan.std[2], plan.channel};
  std::vector<int> fds;
  for (int i = 0; i < kSlots; ++i) {
    if (bySlot[i] < 0) continue;
    h.present |= 1u << i;
    fds.push_back(bySlot[i]);
  }
  h.channelNumber = plan.channel;
  // Sending stops at the first failure (the new process may have ended);
  // the end of writing then ends its wait for the rest, and its report
  // says what happened.
  bool sent = SendWithDescriptors(mine.get(), &h, sizeof h, fds.data(), fds.size());
  for (std::size_t at = 0; sent && at < data.size(); at += kPiece) {
    sent = SendWithDescriptors(mine.get(), data.data() + at, std::min(kPiece, data.size() - at), nullptr, 0);
  }
  if (!sent) ::shutdown(mine.get(), SHUT_WR);

  pid_t pid = 0;
  int failure = 0;
  for (;;) {
    LaunchReport r;
    const ssize_t n = ::recv(mine.get(), &r, sizeof r, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (failure == 0) failure = errno;
      break;
    }
    if (n == 0) break;
    if (n != sizeof r) continue;
    if (r.tag == kReportPid && r.value > 0) pid = r.value;
    if (r.tag == kReportPid && r.value < 0) failure = -r.value;
    if (r.tag == kReportErrno && failure == 0) failure = r.value;
  }
  if (pid > 0 && failure != 0) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  if (failure != 0) return util::Fail(SystemError(failure));
  // The launcher ended before it could start anything.
  if (pid <= 0) return util::Fail(LauncherEnded());
  return pid;
}

}  // namespace os::posix
