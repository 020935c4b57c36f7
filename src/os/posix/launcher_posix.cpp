#include "os/posix/launcher_posix.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sanitizer/asan_interface.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/let_go.h"
#include "os/posix/pidfd_posix.h"
#include "os/thread.h"

namespace os::posix {
namespace {

// The program's process runs on a stack of its own inside the worker's
// memory. AddressSanitizer knows neither that stack nor that thread: its
// marks for frames that never return would stay on the stack, and its
// cleanup before a call that does not return would warn (on the service's
// standard error). What that process runs is therefore left uninstrumented.
#define kProgramProcessCode __attribute__((no_sanitize("address")))

// The plan's descriptors travel in this order, those present only.
enum Slot { kImage, kWorkingDir, kStdIn, kStdOut, kStdErr, kChannel, kLender, kSlots };

struct PlanHeader {
  std::uint32_t present = 0;  // bit i: slot i travels
  std::int32_t channelNumber = -1;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint64_t dataBytes = 0;  // path, words, entries, each ending in NUL
  std::uint32_t newGroup = 0;
  std::uint32_t controllingTerminal = 0;
  std::int32_t lent[4] = {-1, -1, -1, -1};
  std::uint64_t fileLimit = 0;
  std::int32_t lenderPid = 0;
  std::uint32_t lenderUid = 0;
  std::uint32_t lenderGid = 0;
};

// What the server asks of a launcher (one byte on its control socket).
constexpr char kAskWorker = 'w';
constexpr char kAskLauncher = 'L';

// A plan's words and entries travel in pieces of this size (one message of
// the socket each).
constexpr std::size_t kPiece = 64 * 1024;
// More than any plan the server makes (its records are bounded far below).
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{1} << 30;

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
// Like everything the program's process runs, it is not instrumented by
// AddressSanitizer (see kProgramProcessCode).
kProgramProcessCode ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t size, int* fds, std::size_t max,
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

// A plan travels as three parts: the header with the descriptors the
// worker holds (the image and the working directory: a memfd, a local
// file and an O_PATH handle, whose closing never waits on a file system);
// the words and entries; then one byte with the program's own handles
// (standard handles and channel of the server's, the caller's pidfd), which
// only the program's process receives.
constexpr unsigned kWorkerSlots = (1u << kImage) | (1u << kWorkingDir);
constexpr unsigned kHandleSlots =
    (1u << kStdIn) | (1u << kStdOut) | (1u << kStdErr) | (1u << kChannel) | (1u << kLender);

// The stack of a start's program process until it executes, and the room
// for the words of a plan of ordinary size; both written once, when the
// worker begins, so that starts find the pages the worker's own.
constexpr std::size_t kChildStackBytes = 64 * 1024;
alignas(64) char childStack[kChildStackBytes];
constexpr std::size_t kRoomBytes = 256 * 1024;
constexpr std::size_t kWorkerStackBytes = 32 * 1024;

struct Job {
  ChildPlan plan;
  unsigned present = 0;
  int channelNumber = -1;
  int start = -1;
  const sigset_t* mask = nullptr;
};

// Appends the decimal digits of `v` to `text` at `at`; gives the new end.
kProgramProcessCode std::size_t AppendDecimal(char* text, std::size_t at, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) text[at++] = digits[--n];
  text[at] = '\0';
  return at;
}

// The directory of the exec links of a worker's starts:
// /run/tolvane-runas-exec-PID (the worker's id; a worker serves one start
// at a time), root's and 0700, so that nobody else can put a link there;
// made when the worker begins and removed when it ends (each start's link
// once its program has executed). Async-signal-safe: the text is built by
// hand.
struct LinkDirectory {
  char path[64] = {};
  int fd = -1;

  void Open() {
    static constexpr char prefix[] = "/run/tolvane-runas-exec-";
    std::memcpy(path, prefix, sizeof prefix);
    AppendDecimal(path, sizeof prefix - 1, static_cast<unsigned long>(::getpid()));
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) return;
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // Only one of root's own that nobody else may enter or change: a
    // directory left by an earlier worker of this id is taken as it is.
    struct stat st {};
    if (::fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
      ::close(dir);
      return;
    }
    fd = dir;
  }

  void Remove() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    (void)::rmdir(path);
  }
};

// The name a program's exec link takes: the last element of the program's
// path as named; null for one that cannot be a file name. Runs in the
// program's process too: no library call.
kProgramProcessCode const char* LinkName(const char* path) {
  if (path == nullptr) return nullptr;
  const char* name = path;
  std::size_t length = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      name = p + 1;
      length = 0;
    } else {
      ++length;
    }
  }
  if (length == 0 || length > 255) return nullptr;
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return nullptr;
  return name;
}

bool AnyLent(const ChildPlan& plan) {
  for (const int fd : plan.lent) {
    if (fd >= 0) return true;
  }
  return false;
}

// Reports `e` on `report` (a socket or a pipe) and ends the process.
[[noreturn]] kProgramProcessCode void Fail(int report, int e) {
  const LaunchReport r{kReportErrno, e};
  (void)!::write(report, &r, sizeof r);
  _exit(127);
}

// Puts the program's four descriptors at 0, 1, 2 and 3 (the channel, when
// there is one), in this order, each at the lowest free number: a lent one
// taken out of the caller's process (pidfd_getfd) straight into its slot,
// one of the server's (`slot`) copied there. What this process held at
// those numbers first moves above them; none of it is a caller's file, so
// closing it never waits. A caller's descriptor is never closed here, nor
// replaced: only the program closes what it was lent.
kProgramProcessCode void PlaceInOrder(Job& job, int* slot) {
  ChildPlan& plan = job.plan;
  int* held[] = {&plan.image,    &plan.workingDir, &plan.linkDir,   &job.start,     &slot[kStdIn],
                 &slot[kStdOut], &slot[kStdErr],   &slot[kChannel], &slot[kLender]};
  for (int* fd : held) {
    if (*fd < 0 || *fd > 3) continue;
    const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) Fail(job.start, errno);
    *fd = moved;
  }
  for (int fd = 0; fd <= 3; ++fd) ::close(fd);
  const int own[4] = {slot[kStdIn], slot[kStdOut], slot[kStdErr], slot[kChannel]};
  const int count = plan.lent[3] >= 0 || own[3] >= 0 ? 4 : 3;
  bool absent[4] = {};
  for (int i = 0; i < count; ++i) {
    int fd;
    if (plan.lent[i] >= 0) {
      fd = static_cast<int>(::syscall(SYS_pidfd_getfd, slot[kLender], plan.lent[i], 0));
      if (fd < 0) Fail(job.start, errno);
      // The server refused an O_PATH descriptor when it looked; one that
      // has become one since is no handle either.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || (flags & O_PATH) != 0) Fail(job.start, EBADF);
    } else if (own[i] >= 0) {
      fd = ::fcntl(own[i], F_DUPFD, i);
    } else {
      fd = ::fcntl(job.start, F_DUPFD_CLOEXEC, i);  // holds the slot; closed as the program starts
      absent[i] = true;
    }
    if (fd != i) Fail(job.start, fd < 0 ? errno : EPROTO);
  }
  for (int i = 0; i < 3; ++i) plan.std[i] = absent[i] ? -1 : i;
  plan.channel = count == 4 ? 3 : -1;
}

// Whether the four ids on the line of `status` that starts with `key`
// ("\nUid:") all equal `want`: 1 yes, 0 no, -1 no such line.
kProgramProcessCode int IdsAre(const char* status, std::size_t size, const char* key, std::size_t keySize,
                               unsigned long want) {
  for (std::size_t at = 0; at + keySize <= size; ++at) {
    bool match = true;
    for (std::size_t k = 0; match && k < keySize; ++k) match = status[at + k] == key[k];
    if (!match) continue;
    std::size_t p = at + keySize;
    for (int field = 0; field < 4; ++field) {
      while (p < size && (status[p] == ' ' || status[p] == '\t')) ++p;
      if (p >= size || status[p] < '0' || status[p] > '9') return -1;
      unsigned long id = 0;
      while (p < size && status[p] >= '0' && status[p] <= '9') id = id * 10 + static_cast<unsigned long>(status[p++] - '0');
      if (id != want) return 0;
    }
    return 1;
  }
  return -1;
}

// The lender's ids from /proc/PID/status, where the kernel has no
// PIDFD_GET_INFO: kLenderSame, kLenderIdsChanged or kLenderEnded, or a
// negative errno. Whose the file was is told by the caller's signal 0.
kProgramProcessCode int IdsOfStatus(const char* path, uid_t uid, gid_t gid) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? kLenderEnded : -errno;
  char status[4096];
  std::size_t size = 0;
  int e = 0;
  while (size < sizeof status) {
    const ssize_t n = ::read(fd, status + size, sizeof status - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (e != 0) return -e;
  static constexpr char uidKey[] = "\nUid:";
  static constexpr char gidKey[] = "\nGid:";
  const int uids = IdsAre(status, size, uidKey, sizeof uidKey - 1, uid);
  const int gids = IdsAre(status, size, gidKey, sizeof gidKey - 1, gid);
  if (uids < 0 || gids < 0) return -EPROTO;
  return uids == 1 && gids == 1 ? kLenderSame : kLenderIdsChanged;
}

// The lender as ChildPlan::lenderPid says it must still be: a LenderChange,
// or a negative errno when it could not be asked. Async-signal-safe.
kProgramProcessCode int LenderChangeOf(const ChildPlan& plan, int lender) {
  char path[48] = "/proc/";
  const std::size_t at = AppendDecimal(path, sizeof "/proc/" - 1, static_cast<unsigned long>(plan.lenderPid));
  std::memcpy(path + at, "/status", sizeof "/status");
  // Its ids, from the pidfd itself (one call), or from its status file.
  PidfdInfo info{};
  info.mask = kPidfdInfoCreds;
  int ids;
  if (::ioctl(lender, kPidfdGetInfo, &info) == 0) {
    ids = IdsAreAll(info, plan.lenderUid, plan.lenderGid) ? kLenderSame : kLenderIdsChanged;
  } else if (errno == ESRCH) {
    return kLenderEnded;
  } else if (errno == ENOTTY || errno == EINVAL) {
    ids = IdsOfStatus(path, plan.lenderUid, plan.lenderGid);
  } else {
    return -errno;
  }
  if (ids != kLenderSame) return ids;
  // Not dumpable (after a set-id or file-capability program): its /proc
  // files are root's (not its directory, which stays its own).
  struct stat owner {};
  if (::stat(path, &owner) != 0) return errno == ENOENT ? kLenderEnded : -errno;
  // The entry was of the pidfd's process if that process still has its id
  // now: an id is given again only once its process has been waited for.
  if (::syscall(SYS_pidfd_send_signal, lender, 0, nullptr, 0) != 0) return errno == ESRCH ? kLenderEnded : -errno;
  if (owner.st_uid != plan.lenderUid || owner.st_gid != plan.lenderGid) return kLenderNotDumpable;
  return kLenderSame;
}

// The program's process: shares the worker's memory (the worker waits),
// receives the caller's handles into its own descriptor table, places them
// and executes the program.
kProgramProcessCode int ProgramProcess(void* arg) {
  Job& job = *static_cast<Job*>(arg);
  ChildPlan& plan = job.plan;
  ::sigprocmask(SIG_SETMASK, job.mask, nullptr);
  char byte;
  int fds[kSlots];
  std::size_t count = 0;
  const ssize_t n = ReceiveWithDescriptors(job.start, &byte, 1, fds, kSlots, count);
  if (n < 0) Fail(job.start, errno);
  if (n != 1 || count != static_cast<std::size_t>(__builtin_popcount(job.present & kHandleSlots))) {
    Fail(job.start, EPROTO);
  }
  int slot[kSlots];
  for (int i = 0, k = 0; i < kSlots; ++i) slot[i] = (job.present & kHandleSlots & (1u << i)) != 0 ? fds[k++] : -1;
  if (AnyLent(plan)) {
    PlaceInOrder(job, slot);
    // The caller is confirmed while this process holds its descriptors and
    // before anything of them reaches the program.
    if (plan.lenderPid > 0) {
      const int change = LenderChangeOf(plan, slot[kLender]);
      if (change < 0) Fail(job.start, -change);
      if (change != kLenderSame) {
        const LaunchReport refused{kReportRefused, change};
        (void)!::write(job.start, &refused, sizeof refused);
        _exit(127);
      }
    }
    StartProgramInChild(plan, job.start);
  }
  plan.std[0] = slot[kStdIn];
  plan.std[1] = slot[kStdOut];
  plan.std[2] = slot[kStdErr];
  if (slot[kChannel] >= 0) {
    // The channel takes the number it has in the server; whatever stands
    // there moves first.
    const int target = job.channelNumber;
    if (target < 0) Fail(job.start, EPROTO);
    int* inUse[] = {&plan.image, &plan.workingDir, &plan.linkDir, &plan.std[0], &plan.std[1], &plan.std[2], &job.start};
    for (int* fd : inUse) {
      if (*fd != target) continue;
      const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) Fail(job.start, errno);
      *fd = moved;
    }
    if (slot[kChannel] != target && ::dup2(slot[kChannel], target) < 0) Fail(job.start, errno);
    plan.channel = target;
  }
  StartProgramInChild(plan, job.start);
}

// A worker: serves one start after another on `start`. For each it
// receives the plan and starts the program's process with CLONE_VM |
// CLONE_VFORK (nothing of its memory is copied; it waits until that process
// has executed) and CLONE_PARENT (the program is the server's child), then
// reports the process's id and only then closes what it held of the start
// and removes its link, while the server goes on. It never
// holds a caller's handle: closing one may wait on the caller's file
// system. The end of its socket (the server has ended, or let it go) ends
// it. Async-signal-safe calls only (it is a copy of the launcher, itself a
// fork of a process with threads); memory comes from mmap.
[[noreturn]] void WorkerMain(int start, int control, const sigset_t& mask) {
  ::close(control);
  std::memset(childStack, 0, sizeof childStack);
  void* const room = ::mmap(nullptr, kRoomBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  {
    volatile char stackPages[kWorkerStackBytes];
    for (std::size_t i = 0; i < sizeof stackPages; i += 4096) stackPages[i] = 0;
  }
  LinkDirectory links;
  links.Open();
  // What ends the worker removes its directory first.
  auto fail = [&](int e) {
    links.Remove();
    Fail(start, e);
  };
  for (;;) {
    PlanHeader h;
    int fds[kSlots];
    std::size_t count = 0;
    const ssize_t n = ReceiveWithDescriptors(start, &h, sizeof h, fds, kSlots, count);
    if (n == 0) {
      links.Remove();
      _exit(0);
    }
    if (n < 0) fail(errno);
    if (n != sizeof h || h.dataBytes > kMaxDataBytes || h.dataBytes == 0 ||
        count != static_cast<std::size_t>(__builtin_popcount(h.present & kWorkerSlots))) {
      fail(EPROTO);
    }
    const std::size_t pointers = (std::size_t{h.argc} + h.envc + 2) * sizeof(char*);
    const std::size_t bytes = pointers + h.dataBytes;
    void* mem = room;
    if (room == MAP_FAILED || bytes > kRoomBytes) {
      mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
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
    Job job;
    job.plan.path = next();
    for (std::uint32_t i = 0; i < h.argc; ++i) words[i] = next();
    words[h.argc] = nullptr;
    char** env = words + h.argc + 1;
    for (std::uint32_t i = 0; i < h.envc; ++i) env[i] = next();
    env[h.envc] = nullptr;
    job.plan.argv = words;
    job.plan.envp = env;
    job.plan.newGroup = h.newGroup != 0;
    job.plan.controllingTerminal = h.controllingTerminal != 0;
    for (int i = 0; i < 4; ++i) job.plan.lent[i] = h.lent[i];
    job.plan.fileLimit = static_cast<unsigned long>(h.fileLimit);
    job.plan.lenderPid = h.lenderPid;
    job.plan.lenderUid = h.lenderUid;
    job.plan.lenderGid = h.lenderGid;
    std::size_t k = 0;
    job.plan.image = (h.present & (1u << kImage)) != 0 ? fds[k++] : -1;
    job.plan.workingDir = (h.present & (1u << kWorkingDir)) != 0 ? fds[k++] : -1;
    job.plan.linkDir = links.fd;
    job.present = h.present;
    job.channelNumber = h.channelNumber;
    job.start = start;
    job.mask = &mask;

    // The frames of the last start's process never returned: under
    // AddressSanitizer their marks would still lie on the stack.
    ASAN_UNPOISON_MEMORY_REGION(childStack, sizeof childStack);
    const int pid = ::clone(ProgramProcess, childStack + sizeof childStack,
                            CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD, &job);
    const LaunchReport r{kReportPid, pid > 0 ? pid : -errno};
    (void)!::send(start, &r, sizeof r, MSG_NOSIGNAL);
    // A start whose process failed before it took the handles leaves them
    // unread: the worker cannot tell where the next plan begins, so it ends.
    if (pid < 0) {
      links.Remove();
      _exit(127);
    }
    // Executed (or failed): its link is no longer needed.
    if (const char* name = LinkName(job.plan.path); name != nullptr && links.fd >= 0 && job.plan.image >= 0) {
      (void)::unlinkat(links.fd, name, 0);
    }
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
    if (mem != room) ::munmap(mem, bytes);
  }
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
  // Each request (one byte) is answered with a new worker, or a new
  // launcher (kAskLauncher): its id and the server's end of its socket, or
  // the errno. A new launcher is a copy of this one, which holds nothing
  // of anyone's.
  for (;;) {
    char byte;
    std::size_t none = 0;
    const ssize_t n = ReceiveWithDescriptors(control, &byte, 1, nullptr, 0, none);
    if (n == 0 || (n < 0 && errno != EPROTO)) _exit(0);  // the server has ended
    int pair[2];
    long pid = -1;
    int error = 0;
    const bool paired = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0;
    if (!paired) {
      error = errno;
    } else {
      pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
      if (pid == 0) {
        ::close(pair[0]);
        if (n == 1 && byte == kAskLauncher) LauncherMain(pair[1], callerMask);
        WorkerMain(pair[1], control, callerMask);
      }
      error = errno;
      ::close(pair[1]);
    }
    const LaunchReport r{kReportPid, pid > 0 ? static_cast<int>(pid) : -error};
    (void)SendWithDescriptors(control, &r, sizeof r, pid > 0 ? &pair[0] : nullptr, pid > 0 ? 1 : 0);
    if (paired) ::close(pair[0]);
  }
}

util::Error SystemError(int code) { return util::Error::FromSystem(static_cast<util::SystemCode>(code)); }
util::Error LauncherEnded() { return util::Error::New("the launcher has ended"); }

}  // namespace

[[noreturn]] kProgramProcessCode void StartProgramInChild(const ChildPlan& plan, int report) {
  // A standard handle that is absent leaves its slot closed; one that is
  // already in its slot stays, and stays open on exec (a descriptor opened
  // with close-on-exec may have taken a slot that was free).
  for (int slot = 0; slot < 3; ++slot) {
    const int source = plan.std[slot];
    if (source < 0) {
      ::close(slot);
    } else if (source == slot ? ::fcntl(slot, F_SETFD, 0) != 0 : ::dup2(source, slot) < 0) {
      Fail(report, errno);
    }
  }
  // Everything from 3 up closes on exec, the channel excepted.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) Fail(report, errno);
  if (plan.channel >= 0 && ::fcntl(plan.channel, F_SETFD, 0) != 0) Fail(report, errno);
  if (plan.workingDir >= 0 && ::fchdir(plan.workingDir) != 0) Fail(report, errno);
  if (plan.newGroup && ::setsid() < 0) Fail(report, errno);
  if (plan.newGroup && plan.controllingTerminal) {
    termios modes;
    int slot = 0;
    while (slot < 3 && ::ioctl(slot, TCGETS, &modes) != 0) ++slot;
    if (slot < 3 && ::ioctl(slot, TIOCSCTTY, 0) != 0) Fail(report, errno);
  }
  // The limit the service started with, not the one it raised for its
  // connections: a program that uses select() needs its descriptors below
  // FD_SETSIZE.
  if (plan.fileLimit > 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(report, errno);
    limit.rlim_cur = plan.fileLimit < limit.rlim_max ? plan.fileLimit : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(report, errno);
  }
  if (plan.image >= 0) {
    // Through a link named as the program, in the worker's own directory:
    // the kernel names the process after the last element of the path it
    // executes (an image executed as it is would be named after the
    // image's file, "memfd:tolvane-r" for a copy, or after its descriptor's
    // number on kernels before 6.14). The link leads to the very file of
    // the descriptor (/proc/self/fd/N), verified and held.
    if (const char* name = LinkName(plan.path); name != nullptr && plan.linkDir >= 0) {
      char target[40] = "/proc/self/fd/";
      AppendDecimal(target, sizeof "/proc/self/fd/" - 1, static_cast<unsigned>(plan.image));
      (void)::unlinkat(plan.linkDir, name, 0);
      if (::symlinkat(target, plan.linkDir, name) == 0) {
        ::syscall(SYS_execveat, plan.linkDir, name, plan.argv, plan.envp, 0);
      }
    }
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
  Fail(report, errno);
}

namespace {

// A launcher of the server's: the server's end of its control socket, its
// id and a pidfd to watch it by.
struct Launcher {
  OwnedHandle control;
  pid_t pid = -1;
  OwnedHandle pidfd;
  // Whether it has ended, waiting up to `within` milliseconds.
  bool Ended(int within = 0) const {
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, within) != 0;
  }
};

// A worker of the launcher's, idle between starts.
struct Worker {
  OwnedHandle socket;
  pid_t pid = -1;
};

// The launcher that serves, and one that stands by to serve when it has
// ended (made by it). Idle workers: starts at once take one each; once
// they are over, one worker is kept for the next start and the others are
// let go, so a burst leaves neither processes nor descriptors behind.
constexpr std::size_t kIdleWorkers = 1;
// Never destroyed: the watch and the reaper go on while the process ends
// (its static objects destroyed), and a launcher must not seem to have
// ended then.
struct Shared {
  std::mutex workersLock;
  Launcher serving, standing;
  bool made = false;
  std::function<void(util::Error)> onLost;
  std::vector<Worker> idle;
  int asked = 0;  // workers asked of the serving launcher and not yet received
  // Processes to reap whenever they end: their pidfds, and what counts
  // them against their user.
  std::mutex reapLock;
  std::vector<std::pair<OwnedHandle, std::unique_ptr<os::LetGoCount>>> toReap;
  bool reaping = false;
  // Wakes the reaper for a process added, so that one that ends at once
  // is reaped (and no longer counted) at once.
  OwnedHandle reapWake;
};
Shared& shared = *new Shared;
std::atomic<bool> lost{false};
std::atomic<bool> madeOnce{false};

void Reap(pid_t child) {
  int ignored;
  while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// A launcher's answer to a request: a new process and the server's end of
// its socket.
util::Result<std::pair<pid_t, OwnedHandle>> ReceiveMade(int control) {
  LaunchReport r;
  int fd = -1;
  std::size_t count = 0;
  const ssize_t n = ReceiveWithDescriptors(control, &r, sizeof r, &fd, 1, count);
  if (n == 0) return util::Fail(LauncherEnded());
  if (n < 0) return util::Fail(SystemError(errno));
  OwnedHandle socket(count == 1 ? fd : -1);
  if (n != sizeof r || r.tag != kReportPid) return util::Fail(SystemError(EPROTO));
  if (r.value < 0) return util::Fail(SystemError(-r.value));
  if (!socket) return util::Fail(SystemError(EPROTO));
  return std::make_pair(static_cast<pid_t>(r.value), std::move(socket));
}

bool Ask(int control, char what) { return SendWithDescriptors(control, &what, 1, nullptr, 0); }

// Has the serving launcher make the one that stands by (with workersLock
// held, no worker asked for).
util::Result<void> MakeStandBy() {
  if (!Ask(shared.serving.control.get(), kAskLauncher)) return util::Fail(LauncherEnded());
  auto [pid, control] = TRY(ReceiveMade(shared.serving.control.get()));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    control.reset();
    Reap(pid);
    return util::Fail(SystemError(e));
  }
  shared.standing = Launcher{std::move(control), pid, OwnedHandle(pidfd)};
  return {};
}

// What has ended is reaped; the launcher that stands by serves when the
// serving one has ended, and a new one stands by (when it cannot be made,
// the serving one goes on alone, and the watch tries again). With
// workersLock held. Fails when no launcher serves any more.
util::Result<void> Renew() {
  if (lost) return util::Fail(LauncherEnded());
  if (shared.standing.pidfd && shared.standing.Ended()) {
    shared.standing.control.reset();
    Reap(shared.standing.pid);
    shared.standing = Launcher{};
  }
  if (shared.serving.Ended()) {
    shared.serving.control.reset();
    Reap(shared.serving.pid);
    shared.serving = std::move(shared.standing);
    shared.standing = Launcher{};
    shared.asked = 0;  // the ended one's answers will never come
  }
  if (!shared.serving.pidfd) return util::Fail(LauncherEnded());
  // The serving one may end meanwhile: the next look tells.
  if (!shared.standing.pidfd && !MakeStandBy() && shared.serving.Ended()) return Renew();
  return {};
}

// Renews and, when no launcher serves any more, tells the server once.
void RenewOrTell() {
  util::Error error = util::Error::New("");
  {
    std::lock_guard lock(shared.workersLock);
    auto renewed = Renew();
    if (renewed || lost) return;
    lost = true;
    error = std::move(renewed).error();
  }
  if (shared.onLost) shared.onLost(std::move(error));
}

// Watches the launchers: one that has ended is replaced at once, and its
// process reaped.
void Watch() {
  for (;;) {
    pollfd p[2] = {};
    bool alone = false;
    {
      std::lock_guard lock(shared.workersLock);
      if (lost) return;
      p[0] = pollfd{shared.serving.pidfd.get(), POLLIN, 0};
      p[1] = pollfd{shared.standing.pidfd ? shared.standing.pidfd.get() : -1, POLLIN, 0};
      alone = !shared.standing.pidfd;
    }
    // A change made by a start (which renews as well) shows within a second.
    if (::poll(p, 2, 1000) > 0 || alone) RenewOrTell();
  }
}


void ReapLoop() {
  for (;;) {
    std::vector<pollfd> p{pollfd{shared.reapWake.get(), POLLIN, 0}};
    {
      std::lock_guard lock(shared.reapLock);
      for (const auto& [fd, counted] : shared.toReap) p.push_back(pollfd{fd.get(), POLLIN, 0});
    }
    if (::poll(p.data(), p.size(), 200) <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      std::uint64_t added;
      (void)::read(shared.reapWake.get(), &added, sizeof added);
    }
    std::lock_guard lock(shared.reapLock);
    for (auto it = shared.toReap.begin(); it != shared.toReap.end();) {
      pollfd one{it->first.get(), POLLIN, 0};
      siginfo_t info{};
      if (::poll(&one, 1, 0) > 0 &&
          ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(it->first.get()), &info, WEXITED | WNOHANG) == 0) {
        it = shared.toReap.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

void ReapLater(pid_t pid, const std::string* owner) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;  // none such (already reaped)
  OwnedHandle handle(pidfd);
  auto counted = owner != nullptr ? std::make_unique<os::LetGoCount>(*owner) : nullptr;
  std::lock_guard lock(shared.reapLock);
  shared.toReap.emplace_back(std::move(handle), std::move(counted));
  if (!shared.reaping) {
    shared.reapWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared.reaping = os::StartDetachedThread(ReapLoop).has_value();
  }
  const std::uint64_t one = 1;
  if (shared.reapWake) (void)::write(shared.reapWake.get(), &one, sizeof one);
}

util::Result<void> StartLauncher(std::function<void(util::Error)> lostHandler) {
  std::lock_guard lock(shared.workersLock);
  if (shared.made) return {};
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
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  shared.serving = Launcher{OwnedHandle(sv[0]), pid, OwnedHandle(pidfd)};
  if (pidfd < 0) return util::Fail(SystemError(errno));
  TRY(MakeStandBy());
  TRY(os::StartDetachedThread(Watch));
  shared.onLost = std::move(lostHandler);
  shared.made = true;
  madeOnce = true;
  return {};
}

bool LauncherRunning() {
  std::lock_guard lock(shared.workersLock);
  return shared.made;
}

// Without the lock, which a start holds while its launcher answers.
bool LauncherServes() { return madeOnce.load() && !lost.load(); }

namespace {

util::Result<Worker> TakeWorker() {
  std::lock_guard lock(shared.workersLock);
  for (int attempt = 0; shared.idle.empty(); ++attempt) {
    if (shared.asked == 0 && !Ask(shared.serving.control.get(), kAskWorker)) {
      // The launcher has ended (or is ending): the one that stood by serves.
      if (attempt > 0) return util::Fail(LauncherEnded());
      (void)shared.serving.Ended(1000);
      TRY(Renew());
      continue;
    }
    if (shared.asked == 0) ++shared.asked;
    auto got = ReceiveMade(shared.serving.control.get());
    --shared.asked;
    if (!got) {
      // Its end of file comes a moment before its end.
      if (attempt > 0 || !shared.serving.Ended(1000)) return util::Fail(std::move(got).error());
      TRY(Renew());
      continue;
    }
    shared.idle.push_back(Worker{std::move(got->second), got->first});
  }
  Worker worker = std::move(shared.idle.back());
  shared.idle.pop_back();
  return worker;
}

void GiveBack(Worker worker) {
  {
    std::lock_guard lock(shared.workersLock);
    if (shared.idle.size() < kIdleWorkers) {
      shared.idle.push_back(std::move(worker));
      return;
    }
  }
  worker.socket.reset();  // its end of file ends it
  Reap(worker.pid);
}

}  // namespace

util::Result<pid_t> LaunchThroughLauncher(const ChildPlan& plan, LenderChange* refused) {
  PlanHeader h;
  std::string data(plan.path);
  data.push_back('\0');
  for (char* const* w = plan.argv; *w != nullptr; ++w, ++h.argc) data.append(*w).push_back('\0');
  for (char* const* e = plan.envp; *e != nullptr; ++e, ++h.envc) data.append(*e).push_back('\0');
  h.dataBytes = data.size();
  const int bySlot[kSlots] = {plan.image,  plan.workingDir, plan.std[0], plan.std[1],
                              plan.std[2], plan.channel,    plan.lender};
  std::vector<int> forWorker, handles;
  for (int i = 0; i < kSlots; ++i) {
    if (bySlot[i] < 0) continue;
    h.present |= 1u << i;
    ((kWorkerSlots & (1u << i)) != 0 ? forWorker : handles).push_back(bySlot[i]);
  }
  h.channelNumber = plan.channel;
  h.newGroup = plan.newGroup ? 1 : 0;
  h.controllingTerminal = plan.controllingTerminal ? 1 : 0;
  for (int i = 0; i < 4; ++i) h.lent[i] = plan.lent[i];
  h.fileLimit = plan.fileLimit;
  h.lenderPid = plan.lenderPid;
  h.lenderUid = plan.lenderUid;
  h.lenderGid = plan.lenderGid;
  if (AnyLent(plan) && plan.lender < 0) return util::Fail(SystemError(EINVAL));

  // A worker that has ended meanwhile (it cannot take the header) is let go
  // and another taken.
  Worker worker;
  for (int attempt = 0;; ++attempt) {
    worker = TRY(TakeWorker());
    if (SendWithDescriptors(worker.socket.get(), &h, sizeof h, forWorker.data(), forWorker.size())) break;
    const int e = errno;
    worker.socket.reset();
    Reap(worker.pid);
    if (attempt == 1) return util::Fail(SystemError(e));
  }
  const char byte = 0;
  bool sent = true;
  for (std::size_t at = 0; sent && at < data.size(); at += kPiece) {
    sent = SendWithDescriptors(worker.socket.get(), data.data() + at, std::min(kPiece, data.size() - at), nullptr, 0);
  }
  if (sent) sent = SendWithDescriptors(worker.socket.get(), &byte, 1, handles.data(), handles.size());
  const int sendError = sent ? 0 : errno;

  // An errno or a refusal from the program's process (before it executed),
  // then the worker's report of that process.
  pid_t pid = 0;
  int failure = 0;
  bool reported = false;
  int refusal = kLenderSame;
  while (!reported) {
    LaunchReport r;
    const ssize_t n = ::recv(worker.socket.get(), &r, sizeof r, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (n != sizeof r) continue;
    if (r.tag == kReportRefused && refusal == kLenderSame) refusal = r.value;
    if (r.tag == kReportErrno && failure == 0) failure = r.value;
    if (r.tag == kReportPid) {
      reported = true;
      if (r.value > 0) pid = r.value;
      if (r.value < 0 && failure == 0) failure = -r.value;
    }
  }
  if (reported && sent) {
    GiveBack(std::move(worker));
  } else {
    worker.socket.reset();
    Reap(worker.pid);
  }
  if (failure == 0 && pid == 0) failure = sendError != 0 ? sendError : EPROTO;
  if (refusal != kLenderSame) failure = EPERM;
  if (failure != 0) {
    // It is ending (the worker went on only then), and may still be
    // closing what it took of the caller's: reaped whenever it has ended.
    if (pid > 0) ReapLater(pid, plan.owner);
    if (refusal != kLenderSame) {
      if (refused != nullptr) *refused = static_cast<LenderChange>(refusal);
      return util::Fail(util::Error::New("the caller changed while its handles were taken"));
    }
    return util::Fail(SystemError(failure));
  }
  return pid;
}

}  // namespace os::posix
