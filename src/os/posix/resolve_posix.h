// Opening a path that a caller names, in this process's own view of the
// file system only: the magic links of /proc (/proc/PID/root, cwd, exe,
// fd/N, map_files/...), which lead into another process's mount namespace,
// root or open files, are never followed. Ordinary symbolic links are.
#pragma once

#include <optional>
#include <string>

#include "os/file.h"
#include "os/handle.h"
#include "util/error.h"

namespace os::posix {

// Opens `path` with O_PATH | O_CLOEXEC and `extraFlags` (O_DIRECTORY, for
// one) through openat2 with RESOLVE_NO_MAGICLINKS: nothing is read and no
// device is opened. Errors: "open PATH: <system text>"; a path through a
// magic link: "open PATH: it leads through another process's view of the
// files (/proc/PID/...), which is not followed".
util::Result<OwnedHandle> LocatePath(const std::string& path, int extraFlags = 0);

// LocatePath as `caller` would locate the path itself: the calling thread
// takes the caller's identity for the lookup alone (the supplementary
// groups, the group ids, real, effective and saved, and of the user ids the
// effective one, which the file-system id follows; each set by its raw
// system call, which changes the calling thread alone; no capability left
// in effect), so that the kernel judges every directory on the way, every
// link and every ".." with the caller's rights and none of the service's,
// and then takes its own back. The real and saved user ids stay the
// service's: the kernel lets a process signal a thread, limit its process
// (prlimit) or change its I/O priority by those, and the caller's own FUSE
// file system can keep a lookup waiting as long as it likes; a FUSE mount
// made without allow_other (which serves only a process whose ids are all
// its owner's) is therefore not reached, as by any root tool. The thread
// keeps its capabilities as permitted ones meanwhile (a real id of 0 keeps
// them), which also keeps the caller from changing its nice value,
// scheduling or CPUs; a thread that could not be given its identity back
// ends the process. Where that cannot be (a service whose effective id
// alone is 0, a kernel or a system call filter without faccessat2 for
// `enter`), the lookup runs on a thread of its own that takes the identity
// for good. The answer is the
// one the caller would get, at the moment of the one lookup: nothing is
// checked before and used after. With `enter`,
// the caller must also be able to enter what was found (the kernel's own
// search check on it with the caller's ids, faccessat2 X_OK with
// AT_EACCESS, as chdir makes it): "chdir PATH: <system text>". Without a
// caller, LocatePath itself. Errors as LocatePath's; "resolve PATH as user
// UID: <system text>" when the identity cannot be taken (a service without
// CAP_SETUID and CAP_SETGID).
// A change of ids makes the kernel mark the whole process not dumpable
// (as fs.suid_dumpable says, so mostly no core dump) from the first such
// lookup on.
util::Result<OwnedHandle> LocatePathAs(const std::optional<FileSystemCaller>& caller, const std::string& path,
                                       int extraFlags = 0, bool enter = false);

// Opens what `located` (from LocatePath) refers to with `flags` (O_CLOEXEC
// added), through this process's own descriptor, and checks that it is the
// same file. Errors: "open PATH: <system text>".
util::Result<OwnedHandle> ReopenLocated(const OwnedHandle& located, const std::string& path, int flags);

}  // namespace os::posix
