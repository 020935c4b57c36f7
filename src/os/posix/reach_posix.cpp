#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "os/posix/dirwalk_posix.h"
#include "os/posix/resolve_posix.h"
#include "os/reach.h"

namespace os {
namespace {

util::Result<FileSystemCaller> PeerCaller(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return util::Fail(util::Error::FromLastSystemError());
  }
  FileSystemCaller caller{cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  while (true) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
    if (errno != ERANGE) return util::Fail(util::Error::FromLastSystemError());
    groups.resize(len / sizeof(gid_t) + 1);
  }
  caller.groups.assign(groups.begin(), groups.begin() + len / sizeof(gid_t));
  return caller;
}

// The directory behind `fd` as the search check sees it.
std::optional<DirectoryAccess> AccessOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  DirectoryAccess dir{st.st_uid, st.st_gid, st.st_mode, std::nullopt};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string acl(256, '\0');
  ssize_t n;
  while ((n = ::getxattr(self.c_str(), "system.posix_acl_access", acl.data(), acl.size())) < 0 && errno == ERANGE) {
    acl.resize(acl.size() * 4);
    if (acl.size() > (1u << 20)) return std::nullopt;
  }
  if (n >= 0) {
    acl.resize(static_cast<std::size_t>(n));
    dir.acl = std::move(acl);
  } else if (errno != ENODATA && errno != EOPNOTSUPP) {
    return std::nullopt;
  }
  return dir;
}

bool MaySearchAt(int fd, const FileSystemCaller& caller) {
  const auto dir = AccessOf(fd);
  return dir && MaySearch(*dir, caller);
}

// Whether the caller could reach `path` (and enter it, when `enter`): false
// only for a directory on the way that it may not search.
bool Reachable(const std::string& path, bool enter, const FileSystemCaller& caller, int links) {
  // The directories the path names on its way, each as found here: "/",
  // "/a", "/a/b" for "/a/b/c" (".." and links as the system resolves them).
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at && path.compare(at, end - at, ".") != 0) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (names.empty()) return true;
  // names[from] in `parent`, when it is a link: judged again as where it
  // leads followed by the names after it, found or not.
  auto throughLink = [&](const OwnedHandle& parent, std::size_t from) -> std::optional<bool> {
    struct stat st {};
    if (::fstatat(parent.get(), names[from].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return std::nullopt;
    }
    if (links >= 40) return true;  // the system gives up on such a path as well
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(parent.get(), names[from].c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return true;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') {
      char dir[PATH_MAX];
      const std::string self = "/proc/self/fd/" + std::to_string(parent.get());
      const ssize_t k = ::readlink(self.c_str(), dir, sizeof dir);
      if (k <= 0 || static_cast<std::size_t>(k) >= sizeof dir) return true;
      target = std::string(dir, static_cast<std::size_t>(k)) + "/" + target;
    }
    for (std::size_t i = from + 1; i < names.size(); ++i) target += "/" + names[i];
    return Reachable(target, enter, caller, links + 1);
  };
  std::string prefix = path.front() == '/' ? "/" : ".";
  OwnedHandle parent;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto dir = posix::LocatePath(prefix, O_DIRECTORY);
    if (!dir) {
      // A link on the way that leads nowhere: where it would have led.
      if (i > 0) {
        if (auto viaLink = throughLink(parent, i - 1)) return *viaLink;
      }
      return true;  // the caller would meet the same missing directory
    }
    if (!MaySearchAt(dir->get(), caller)) return false;
    parent = std::move(*dir);
    if (i + 1 < names.size()) prefix += (prefix.back() == '/' ? "" : "/") + names[i];
  }
  // Where the directory holding the last name really lies: every directory
  // above it too (a link on the way may lead anywhere).
  bool refused = false;
  posix::WalkUpFrom(parent.get(), [&](int dir, const struct stat&, int) { return !(refused = !MaySearchAt(dir, caller)); });
  if (refused) return false;
  // A last name that is a link: where it leads, found or not.
  if (auto viaLink = throughLink(parent, names.size() - 1)) return *viaLink;
  struct stat st {};
  if (::fstatat(parent.get(), names.back().c_str(), &st, 0) != 0) return true;
  if (!enter || !S_ISDIR(st.st_mode)) return true;
  auto last = posix::LocatePath(path, O_DIRECTORY);
  return !last || MaySearchAt(last->get(), caller);
}

// Whether `path` is the directory the peer is in now: a caller may always
// name the directory it stands in, however it got there.
bool IsPeersCurrentDirectory(int connection, const std::string& path) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
  auto dir = posix::LocatePath(path, O_DIRECTORY);
  struct stat named {}, current {};
  return dir && ::fstat(dir->get(), &named) == 0 &&
         ::stat(("/proc/" + std::to_string(cred.pid) + "/cwd").c_str(), &current) == 0 &&
         named.st_dev == current.st_dev && named.st_ino == current.st_ino;
}

}  // namespace

util::Result<void> RequireCallerReach(NativeSocket connection, const std::string& path, bool enter) {
  auto caller = PeerCaller(connection);
  if (caller && caller->uid == 0) return {};
  if (enter && IsPeersCurrentDirectory(connection, path)) return {};
  if (!caller || !Reachable(path, enter, *caller, 0)) return util::Fail(util::Error::FromSyscall("open", path, EACCES));
  return {};
}

}  // namespace os
