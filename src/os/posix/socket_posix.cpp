#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "os/posix/dirwalk_posix.h"
#include "os/posix/users_posix.h"
#include "os/socket.h"

namespace os {

namespace {

util::Result<bool> waitSocket(NativeSocket socket, short events, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{socket, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return util::Fail(util::Error::FromSyscall("poll", errno));
  }
}

}  // namespace

util::Result<bool> WaitSocketReadable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitSocket(socket, POLLIN, timeout);
}

util::Result<bool> WaitSocketWritable(NativeSocket socket, std::chrono::milliseconds timeout) {
  return waitSocket(socket, POLLOUT, timeout);
}

std::optional<NativeSocket> AcceptWaiting(NativeSocket listener) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::nullopt;
  }
}

void CloseSocketSilent(NativeSocket socket) { ::close(socket); }

bool PeerHasGone(NativeSocket socket) {
  char byte;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

util::Result<std::uint32_t> PeerProcessId(NativeSocket socket) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return static_cast<std::uint32_t>(cred.pid);
}

util::Result<std::string> PeerUserId(NativeSocket socket, std::uint32_t) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return std::to_string(cred.uid);
}

util::Result<PeerAccount> PeerUser(NativeSocket socket, std::uint32_t) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  return PeerAccount{std::to_string(cred.uid), posix::UserName(cred.uid)};
}

std::optional<MovedAside> RemoveStalePath(const HeldDirectory& dir, std::string_view name) {
  // unlinkat never follows a final link; AT_REMOVEDIR removes only an empty
  // directory.
  const std::string entry(name);
  if (::unlinkat(dir.Native(), entry.c_str(), 0) == 0) return std::nullopt;
  if (::unlinkat(dir.Native(), entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
  const bool notEmpty = errno == ENOTEMPTY || errno == EEXIST;
  const std::string path = dir.Path() + "/" + entry;
  auto moved = posix::MoveAsideAt(dir.Native(), entry, path);
  if (!moved) return std::nullopt;
  return MovedAside{path, std::move(*moved), notEmpty ? "a directory that is not empty" : "it could not be removed"};
}

util::Result<void> MakeSocketFileConnectable(const HeldDirectory& dir, std::string_view name) {
  // Connecting to a Unix socket needs write permission on its file, hence 0666.
  const std::string entry(name);
  if (::fchmodat(dir.Native(), entry.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::Fail(util::Error::FromSyscall("chmod " + dir.Path() + "/" + entry, errno));
  }
  return {};
}

}  // namespace os
