// With whose rights the service resolves the paths that a caller names. The
// service may open what its caller may not; without this its answers would
// tell any user which files exist in directories that only root may enter
// (a missing signature for a file that exists, "no such file" for one that
// does not), and it would start programs in directories that the caller
// could not enter.
#pragma once

#include <optional>
#include <string>

#include "os/file.h"
#include "os/handle.h"
#include "os/native.h"
#include "util/error.h"

namespace os {

// The caller that the peer of `connection` is to the file system, with
// whose rights its paths are resolved (File::OpenRegular's `as`).
// Linux: its user, group and supplementary groups as the socket recorded
// them at connect (SO_PEERCRED, SO_PEERGROUPS); nullopt for root, whose
// rights are the service's own, and for the service's own user when the
// service does not run as root. A peer that cannot be asked: "open PATH:
// Permission denied" (the system's text), as for a path it may not reach.
// Windows: nullopt. Every user may pass through folders that they cannot
// open (the traverse check is bypassed for everyone,
// SeChangeNotifyPrivilege), and the system itself tells a user whether a
// file exists that they cannot open (access denied, not "not found").
util::Result<std::optional<FileSystemCaller>> PathCallerOf(NativeSocket connection, const std::string& path);

// The working directory `path` that the peer of `connection` named for its
// program, as the peer itself would find and enter it: the directory that
// the program starts in (LaunchOptions::workingDirectory).
// Linux: located by the kernel with the peer's rights and entered with
// them too (os/posix/resolve_posix.h: LocatePathAs), unless it is the
// directory the peer stands in now (/proc/PID/cwd, the same file): a caller
// may always name that one, however it got there. Errors: a directory the
// peer may not search or enter, "open PATH: Permission denied" or "chdir
// PATH: Permission denied"; a path through a magic link as LocatePath
// says; any other failure the system's text alone ("No such file or
// directory"), as a start that fails there reads; and PathCallerOf's.
// Windows: an invalid handle; the path is used as it is named (see
// PathCallerOf).
util::Result<OwnedHandle> LocateWorkingDirectory(NativeSocket connection, const std::string& path);

}  // namespace os
