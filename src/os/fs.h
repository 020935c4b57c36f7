// Directories that a privileged process may trust: owned by the system's
// administrators and writable by nobody else, so an unprivileged user can
// neither plant links in them nor replace what the process puts there.
#pragma once

#include <string>

#include "util/error.h"

namespace os {

// Creates `path` if it is missing, as a protected directory, then checks it:
// a real directory (not a link or reparse point), owned by an administrator
// (Windows: SYSTEM or Administrators; Linux: root), and not writable by
// anyone else (Windows: the protected DACL below is set on creation; Linux:
// no group or other write bit). The parent must exist.
// Windows DACL of a created directory (protected, inheritable to children):
// SYSTEM and Administrators full control; Everyone traverse and read on the
// directory and its subdirectories, and read and write on files created in
// it (connecting to a socket file needs write access).
util::Result<void> EnsureProtectedDirectory(const std::string& path);

// Creates `path` and its missing parents with the default rights (an
// existing directory is fine). Errors name the operation and the path.
util::Result<void> MakeDirectories(const std::string& path);

// Removes `path` with everything in it. Links inside are removed, never
// followed; read-only files are removed too (Windows). A path where nothing
// stands counts as removed. The first failure ends the removal:
// "remove PATH: <system text>", PATH being the entry that could not go.
util::Result<void> RemoveAll(const std::string& path);

// A text that describes who owns `path` and who may do what with it:
// Windows: the SDDL of its owner and DACL ("O:SYD:P(A;...)..."); Linux:
// "uid=N mode=0NNN". For tests and diagnostics.
util::Result<std::string> DescribeAccess(const std::string& path);

}  // namespace os
