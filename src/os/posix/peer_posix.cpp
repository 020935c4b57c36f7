#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "os/peer.h"
#include "os/posix/launcher_posix.h"
#include "os/posix/pidfd_posix.h"
#include "util/scope.h"

namespace os {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

util::Error notThePeer(std::string reason) { return util::Error::New(std::move(reason)); }

// The process id a pidfd stands for ("Pid:" in its fdinfo; -1 once the
// process has ended). Read into a buffer on the stack: the server asks at
// every accept, and its heap is to give back what a burst of connections
// took.
long PidOfPidfd(int pidfd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  const OwnedHandle info(fd);
  std::array<char, 1024> buf;
  std::size_t size = 0;
  while (size < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  const std::string_view text(buf.data(), size);
  const std::size_t at = text.find("\nPid:");
  if (at == std::string_view::npos) return -1;
  std::string_view rest = text.substr(at + 5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  long pid = -1;
  const auto [next, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  return ec == std::errc{} ? pid : -1;
}

util::Result<ucred> peerCredentials(NativeSocket connection) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return cred;
}

// Reads a /proc file below the directory `dir` whole (they are small).
// `owner` receives the file's owner as the kernel gives it at this lookup.
util::Result<std::string> readProcFile(int dir, const char* name, struct stat* owner) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return util::Fail(util::Error::FromLastSystemError());
  const OwnedHandle file(fd);
  if (owner != nullptr && ::fstat(fd, owner) != 0) return util::Fail(util::Error::FromLastSystemError());
  std::string text;
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(util::Error::FromLastSystemError());
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// The four ids (real, effective, saved, file system) on the line of /proc
// PID/status that starts with `key`, e.g. "Uid:"; false when missing.
bool idsOfStatus(std::string_view status, std::string_view key, std::array<std::uint32_t, 4>& ids) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    for (auto& id : ids) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (ec != std::errc{}) return false;
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    return true;
  }
  return false;
}

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot. The
// second field (the command name) may hold blanks and parentheses: count
// from the last ')'.
bool startTicksOfStat(std::string_view stat, std::uint64_t& ticks) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 to 21 come first.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      const auto [next, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
      return ec == std::errc{} && next == rest.data() + end;
    }
    rest.remove_prefix(end);
  }
  return false;
}

}  // namespace

HandleStyle NativeHandleStyle() { return HandleStyle::Posix; }

ProcessTime ProcessClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<ProcessTime>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

util::Result<ClientProcess> ClientProcess::OpenPeer(std::uint32_t pid, NativeSocket connection,
                                                    ProcessTime acceptedAt) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    if (errno == ENOPROTOOPT) return OpenPeerByProcessId(pid, connection, acceptedAt);
    // The peer has gone, and been waited for, before the accept.
    if (errno == ESRCH) return util::Fail(notThePeer(std::string(kPeerEnded)));
    return util::Fail(util::Error::FromLastSystemError());
  }
  OwnedHandle handle(pidfd);
  if (PidOfPidfd(pidfd) != static_cast<long>(pid)) {
    // The fdinfo of an ended process names none (-1).
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH) {
      return util::Fail(notThePeer(std::string(kPeerEnded)));
    }
    return util::Fail(util::Error::FromSystem(ESRCH));
  }
  const ucred cred = TRY(peerCredentials(connection));
  return ClientProcess(std::move(handle), {true, pid, acceptedAt, cred.uid, cred.gid});
}

util::Result<ClientProcess> ClientProcess::OpenPeerByProcessId(std::uint32_t pid, NativeSocket connection,
                                                               ProcessTime acceptedAt) {
  const ucred cred = TRY(peerCredentials(connection));
  if (cred.pid <= 0 || static_cast<std::uint32_t>(cred.pid) != pid) return util::Fail(util::Error::FromSystem(ESRCH));
  util::Result<ClientProcess> opened = Open(pid);
  if (!opened && opened.error().Code() == static_cast<util::SystemCode>(ESRCH)) {
    return util::Fail(notThePeer(std::string(kPeerEnded)));
  }
  ClientProcess process = TRY(std::move(opened));
  process.connected_ = {true, pid, acceptedAt, cred.uid, cred.gid};
  return process;
}

util::Result<ClientProcess> ClientProcess::Open(std::uint32_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return util::Fail(util::Error::FromLastSystemError());
  return ClientProcess(OwnedHandle(pidfd), {});
}

util::Result<void> ClientProcess::ConfirmPeer() const {
  if (!connected_.peer) return util::Fail(notThePeer(std::string(kNotAPeer)));
  // The directory of the process that has the id now. It is the directory
  // of the process of the pidfd if that process still has its id after the
  // directory was opened: an id is given again only once its process has
  // ended and been waited for, and signal 0 tells exactly that.
  const std::string path = "/proc/" + std::to_string(connected_.pid);
  const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (dirfd < 0 && errno == ENOENT) return util::Fail(notThePeer(std::string(kPeerEnded)));
  if (dirfd < 0) return util::Fail(util::Error::FromLastSystemError());
  const OwnedHandle dir(dirfd);
  if (::syscall(SYS_pidfd_send_signal, handle_.get(), 0, nullptr, 0) != 0) {
    if (errno == ESRCH) return util::Fail(notThePeer(std::string(kPeerEnded)));
    return util::Fail(util::Error::FromLastSystemError());
  }

  // A process that took over the id of the one that connected started later.
  const std::string stat = TRY(readProcFile(dir.get(), "stat", nullptr));
  std::uint64_t ticks = 0;
  if (!startTicksOfStat(stat, ticks)) return util::Fail(util::Error::FromSystem(EPROTO));
  if (!StartedBy(ProcessTimeFromTicks(ticks, ::sysconf(_SC_CLK_TCK)), connected_.acceptedAt)) {
    return util::Fail(notThePeer("it started after the connection was accepted"));
  }

  // Every id as the socket recorded it at connect: from the pidfd in one
  // call where the kernel can (PIDFD_GET_INFO), else from the status file.
  struct stat owner{};
  posix::PidfdInfo info{};
  info.mask = posix::kPidfdInfoCreds;
  if (::ioctl(handle_.get(), posix::kPidfdGetInfo, &info) == 0) {
    if (!posix::IdsAreAll(info, connected_.uid, connected_.gid)) {
      return util::Fail(notThePeer(std::string(kPeerIdsChanged)));
    }
    if (::fstatat(dir.get(), "status", &owner, 0) != 0) return util::Fail(util::Error::FromLastSystemError());
  } else if (errno == ESRCH) {
    return util::Fail(notThePeer(std::string(kPeerEnded)));
  } else if (errno == ENOTTY || errno == EINVAL) {
    const std::string status = TRY(readProcFile(dir.get(), "status", &owner));
    std::array<std::uint32_t, 4> uids{}, gids{};
    if (!idsOfStatus(status, "Uid:", uids) || !idsOfStatus(status, "Gid:", gids)) {
      return util::Fail(util::Error::FromSystem(EPROTO));
    }
    for (const std::uint32_t id : uids) {
      if (id != connected_.uid) return util::Fail(notThePeer(std::string(kPeerIdsChanged)));
    }
    for (const std::uint32_t id : gids) {
      if (id != connected_.gid) return util::Fail(notThePeer(std::string(kPeerIdsChanged)));
    }
  } else {
    return util::Fail(util::Error::FromLastSystemError());
  }
  // A process that is not dumpable (after executing a set-id or
  // file-capability program, even one that gave its ids back) has its
  // /proc files owned by root; otherwise by its effective ids.
  if (owner.st_uid != connected_.uid || owner.st_gid != connected_.gid) {
    return util::Fail(notThePeer(std::string(kPeerNotDumpable)));
  }
  return {};
}

util::Result<OwnedHandle> ClientProcess::Duplicate(std::uint64_t value) const {
  if (KindOfHandleValue(value, HandleStyle::Posix) != HandleValueKind::Handle) {
    return util::Fail(util::Error::New(NoHandleReason(value, HandleStyle::Posix)));
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, handle_.get(), static_cast<int>(value), 0));
  if (fd < 0) return util::Fail(util::Error::FromLastSystemError());
  OwnedHandle copy(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return util::Fail(util::Error::FromLastSystemError());
  if ((flags & O_PATH) != 0) {
    return util::Fail(util::Error::New("descriptor " + std::to_string(value) + " is an O_PATH descriptor"));
  }
  return copy;
}

util::Result<OwnedHandle> ClientProcess::TakeLocalSocket(std::uint64_t value) const {
  if (KindOfHandleValue(value, HandleStyle::Posix) != HandleValueKind::Handle) {
    return util::Fail(util::Error::New(NoHandleReason(value, HandleStyle::Posix)));
  }
  const std::string notLocal = "descriptor " + std::to_string(value) + " is not a local socket";
  // What the descriptor is, read from its link in /proc/PID/fd, which
  // opens nothing: anything but a socket is refused at once, without a
  // process to take it (a FUSE file whose FLUSH is never answered would
  // keep that process).
  const long pid = connected_.peer ? static_cast<long>(connected_.pid) : PidOfPidfd(handle_.get());
  if (pid <= 0) return util::Fail(util::Error::FromSystem(ESRCH));
  char link[64], target[64];
  std::snprintf(link, sizeof link, "/proc/%ld/fd/%llu", pid, static_cast<unsigned long long>(value));
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length < 0 && errno == ENOENT) return util::Fail(util::Error::FromSystem(EBADF));
  if (length < 0) return util::Fail(util::Error::FromLastSystemError());
  // Of this very process, not of one that took over its id meanwhile.
  if (::syscall(SYS_pidfd_send_signal, handle_.get(), 0, nullptr, 0) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  if (!std::string_view(target, static_cast<std::size_t>(length)).starts_with("socket:[")) {
    return util::Fail(util::Error::New(notLocal));
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  OwnedHandle ours(pair[0]), theirs(pair[1]);
  const int lender = handle_.get();
  const int number = static_cast<int>(value);
  const int toParent = theirs.get();
  // The child takes the descriptor and judges it; it passes it on only as
  // a local socket. Async-signal-safe calls only: this process has threads.
  const pid_t child = ::fork();
  if (child < 0) return util::Fail(util::Error::FromLastSystemError());
  if (child == 0) {
    int verdict = 0;  // 0: a local socket; an errno; -1: not a local socket
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, lender, number, 0));
    if (fd < 0) {
      verdict = errno;
    } else {
      int domain = 0;
      socklen_t length = sizeof domain;
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) verdict = -1;
    }
    iovec part{&verdict, sizeof verdict};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (verdict == 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    (void)::sendmsg(toParent, &message, MSG_NOSIGNAL);
    _exit(0);
  }
  theirs.reset();
  // Ended through its pidfd, if it must be: its id may pass to another
  // process once it has been reaped. One that holds what is no local
  // socket (the caller put another file under the number after the look
  // above) may wait as it closes it: it is let go against the caller's
  // user, as is one that did not answer in time.
  const OwnedHandle childHandle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  bool mayHang = true;
  auto reap = util::scope_exit([&] {
    const std::string owner = std::to_string(connected_.uid);
    posix::ReapLater(child, mayHang && connected_.peer ? &owner : nullptr);
  });
  pollfd p{ours.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    (void)::syscall(SYS_pidfd_send_signal, childHandle.get(), SIGKILL, nullptr, 0);
    return util::Fail(util::Error::New("descriptor " + std::to_string(value) + " could not be taken in time"));
  }
  int verdict = EPROTO;
  iovec part{&verdict, sizeof verdict};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  OwnedHandle copy;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      copy = OwnedHandle(fd);
    }
  }
  if (got != static_cast<ssize_t>(sizeof verdict)) return util::Fail(util::Error::FromSystem(EPROTO));
  // One that took nothing, or a local socket (whose close never waits),
  // ends at once.
  mayHang = verdict < 0;
  if (verdict > 0) return util::Fail(util::Error::FromSystem(verdict));
  if (verdict < 0 || !copy) return util::Fail(util::Error::New(notLocal));
  return copy;
}

// Only looked at, never taken: /proc/PID/fdinfo/N opens nothing of the
// descriptor's file. The program's process takes it (and looks again).
util::Result<LentHandle> ClientProcess::Lend(std::uint64_t value) const {
  if (KindOfHandleValue(value, HandleStyle::Posix) != HandleValueKind::Handle) {
    return util::Fail(util::Error::New(NoHandleReason(value, HandleStyle::Posix)));
  }
  const long pid = connected_.peer ? static_cast<long>(connected_.pid) : PidOfPidfd(handle_.get());
  if (pid <= 0) return util::Fail(util::Error::FromSystem(ESRCH));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%llu", pid, static_cast<unsigned long long>(value));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return util::Fail(util::Error::FromSystem(EBADF));
  const OwnedHandle info(fd);
  std::array<char, 256> buf{};
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size() - 1);
  } while (n < 0 && errno == EINTR);
  const std::string_view text(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t at = text.find("flags:");
  if (at == std::string_view::npos) return util::Fail(util::Error::FromSystem(EBADF));
  const unsigned long flags = std::strtoul(buf.data() + at + 6, nullptr, 8);
  if ((flags & O_PATH) != 0) {
    return util::Fail(util::Error::New("descriptor " + std::to_string(value) + " is an O_PATH descriptor"));
  }
  // The number read was of this very process, not of one that took over
  // its id meanwhile.
  if (::syscall(SYS_pidfd_send_signal, handle_.get(), 0, nullptr, 0) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return LentHandle::InCaller(value);
}

}  // namespace os
