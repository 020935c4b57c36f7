#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "os/peer.h"

namespace os {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// The process id a pidfd stands for ("Pid:" in its fdinfo; -1 once the
// process has ended).
long PidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

}  // namespace

util::Result<ClientProcess> ClientProcess::OpenPeer(std::uint32_t pid, NativeSocket connection) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  OwnedHandle handle(pidfd);
  if (PidOfPidfd(pidfd) != static_cast<long>(pid)) return util::Fail(util::Error::FromSystem(ESRCH));
  return ClientProcess(std::move(handle));
}

util::Result<ClientProcess> ClientProcess::Open(std::uint32_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return util::Fail(util::Error::FromLastSystemError());
  return ClientProcess(OwnedHandle(pidfd));
}

util::Result<OwnedHandle> ClientProcess::Duplicate(std::uint64_t value) const {
  if (value > static_cast<std::uint64_t>(INT32_MAX)) return util::Fail(util::Error::FromSystem(EBADF));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, handle_.get(), static_cast<int>(value), 0));
  if (fd < 0) return util::Fail(util::Error::FromLastSystemError());
  return OwnedHandle(fd);
}

}  // namespace os
