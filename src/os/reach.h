// Whether the caller of a request could reach a path itself. The service
// resolves a caller's paths with its own rights; without this check its
// answers would tell any user which files exist in directories that only
// root may enter (a missing signature for a file that exists, "no such
// file" for one that does not).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/native.h"
#include "util/error.h"

namespace os {

// A caller as the file system judges it.
struct FileSystemCaller {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary
};

// A directory as the search check sees it: owner, group, mode bits and its
// POSIX access ACL as stored (the system.posix_acl_access attribute), if
// it has one.
struct DirectoryAccess {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
  std::optional<std::string> acl;
};

// Whether `caller` may search (enter) `dir`, as the Linux kernel decides
// for a process without capabilities: the ACL's entries when there is one
// (the owner's; a named user's or a matching group's within the mask; the
// others' only when no group matched), else the mode's owner, group or
// other bits. An ACL that cannot be read as one grants nothing. Root
// (uid 0) may search anything.
bool MaySearch(const DirectoryAccess& dir, const FileSystemCaller& caller);

// Refuses `path` when the peer of `connection` could not reach it itself
// (nor enter it, when `enter`: a working directory), whether or not it
// exists: "open PATH: Permission denied" (the system's text).
// Linux: the peer's user, group and supplementary groups as the socket
// recorded them at connect (SO_PEERCRED, SO_PEERGROUPS). Every directory
// that the path names on the way to its last component, each as the
// service finds it (os/posix/resolve_posix.h), and every directory above
// the one that holds the last name, must be one the peer may search
// (MaySearch); a last name that is a link is judged again by where it
// leads, whether that exists or not; with `enter`, the directory itself
// too, unless it is the directory the peer stands in now (/proc/PID/cwd,
// the same file): a caller may always name that one, however it got there.
// A directory that cannot be found ends the check: opening the path then
// fails as it would for the caller. A peer that cannot be asked is refused.
// Windows: nothing is refused. Every user may pass through folders that
// they cannot open (the traverse check is bypassed for everyone,
// SeChangeNotifyPrivilege), and the system itself tells a user whether a
// file exists that they cannot open (access denied, not "not found").
util::Result<void> RequireCallerReach(NativeSocket connection, const std::string& path, bool enter = false);

}  // namespace os
