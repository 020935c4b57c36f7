// Whether a path stays on this machine. The service runs under the
// machine's own account, which presents the machine's credentials to any
// server that a path leads to; a path a client sends must therefore name a
// file on one of this machine's own volumes before anything opens it.
#pragma once

#include <string>

#include "util/error.h"

namespace os {

// Succeeds when `path` names a place on a local volume.
// Windows: the text must be a drive path or one taken against the current
// directory or drive (util::ClassifyWindowsPath refuses UNC, device,
// verbatim and object-manager forms, alternate data streams and DOS device
// names); its absolute form (GetFullPathNameW, so a current directory on a
// share counts) must again be a drive path; and that drive (GetDriveTypeW)
// must be fixed, removable, CD-ROM or a RAM disk, never a network drive or
// one that does not exist. The empty text and a text holding a NUL pass:
// they name nothing the system could open, and the open reports them.
// Linux: every path passes.
// Error: "PATH: not a path on a local volume".
util::Result<void> RequireLocalPath(const std::string& path);

}  // namespace os
