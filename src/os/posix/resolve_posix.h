// Opening a path that a caller names, in this process's own view of the
// file system only: the magic links of /proc (/proc/PID/root, cwd, exe,
// fd/N, map_files/...), which lead into another process's mount namespace,
// root or open files, are never followed. Ordinary symbolic links are.
#pragma once

#include <string>

#include "os/handle.h"
#include "util/error.h"

namespace os::posix {

// Opens `path` with O_PATH | O_CLOEXEC and `extraFlags` (O_DIRECTORY, for
// one) through openat2 with RESOLVE_NO_MAGICLINKS: nothing is read and no
// device is opened. Errors: "open PATH: <system text>"; a path through a
// magic link: "open PATH: it leads through another process's view of the
// files (/proc/PID/...), which is not followed".
util::Result<OwnedHandle> LocatePath(const std::string& path, int extraFlags = 0);

// Opens what `located` (from LocatePath) refers to with `flags` (O_CLOEXEC
// added), through this process's own descriptor, and checks that it is the
// same file. Errors: "open PATH: <system text>".
util::Result<OwnedHandle> ReopenLocated(const OwnedHandle& located, const std::string& path, int flags);

}  // namespace os::posix
