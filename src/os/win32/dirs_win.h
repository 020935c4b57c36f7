// Directories opened and judged by handle, shared by the socket directory
// chain (fs_win.cpp) and the elevated instance's exchange directory
// (tempfiles_win.cpp).
#pragma once

#include <windows.h>

#include <string>

#include "os/fs.h"
#include "os/handle.h"
#include "util/error.h"

namespace os::win32 {

// Opens the directory itself, never a reparse point's target
// (FILE_FLAG_OPEN_REPARSE_POINT), without sharing deletion, so that it
// cannot be renamed or removed while open. A reparse point is refused:
// "unsafe directory PATH: it is a link (reparse point)"; anything else that
// is not a directory: "mkdir PATH: not a directory".
util::Result<OwnedHandle> OpenDirectoryNoReparse(const std::string& path, DWORD access);

// JudgeDirectory over the owner and DACL of an open directory (opened with
// READ_CONTROL).
util::Result<DirectoryVerdict> JudgeOpenDirectory(HANDLE h, const std::string& path);

}  // namespace os::win32
