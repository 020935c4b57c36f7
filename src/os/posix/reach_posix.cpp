#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "os/posix/resolve_posix.h"
#include "os/reach.h"

namespace os {
namespace {

std::optional<FileSystemCaller> PeerCaller(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  FileSystemCaller caller{cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  while (true) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
    if (errno != ERANGE) return std::nullopt;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  caller.groups.assign(groups.begin(), groups.begin() + len / sizeof(gid_t));
  return caller;
}

// The directory the peer of `connection` stands in now, when `path` (as
// the service finds it) is that directory: a caller may always name the
// directory it stands in, however it got there.
std::optional<OwnedHandle> PeersCurrentDirectory(int connection, const std::string& path) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  auto dir = posix::LocatePath(path, O_DIRECTORY);
  struct stat named {}, current {};
  if (!dir || ::fstat(dir->get(), &named) != 0 ||
      ::stat(("/proc/" + std::to_string(cred.pid) + "/cwd").c_str(), &current) != 0 ||
      named.st_dev != current.st_dev || named.st_ino != current.st_ino) {
    return std::nullopt;
  }
  return std::move(*dir);
}

}  // namespace

util::Result<std::optional<FileSystemCaller>> PathCallerOf(NativeSocket connection, const std::string& path) {
  auto caller = PeerCaller(connection);
  if (!caller) return util::Fail(util::Error::FromSyscall("open", path, EACCES));
  // Root's rights are the service's; so are a service's own user's when
  // the service is not root (it could not take another identity).
  if (caller->uid == 0 || (::geteuid() != 0 && caller->uid == ::geteuid())) return std::optional<FileSystemCaller>();
  return caller;
}

util::Result<OwnedHandle> LocateWorkingDirectory(NativeSocket connection, const std::string& path) {
  const std::optional<FileSystemCaller> caller = TRY(PathCallerOf(connection, path));
  auto located = posix::LocatePathAs(caller, path, O_DIRECTORY, true);
  if (!located && caller) {
    if (auto current = PeersCurrentDirectory(connection, path)) return std::move(*current);
  }
  // Whatever failed (a directory missing, not a directory, or one the
  // caller may not search or enter), the text names the operation and the
  // directory.
  return located;
}

}  // namespace os
