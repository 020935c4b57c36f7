// Directories opened and judged by handle, shared by the socket directory
// chain (fs_win.cpp), the elevated instance's exchange directory
// (tempfiles_win.cpp) and the program's place (image_win.cpp).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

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

// The owner and DACL of an open file or directory (opened with
// READ_CONTROL), as the judgements take them: entry types other than plain
// and callback allow and deny entries count as granting someone else
// everything. Fails with "read security of PATH: <system text>".
struct Security {
  Trustee owner = Trustee::Other;
  std::optional<std::vector<AccessEntry>> dacl;  // nullopt: no DACL
};
util::Result<Security> ReadSecurity(HANDLE h, const std::string& path);

// Sets the owner (with `owner`) and the protected DACL of the security
// descriptor `sddl` on an open file or directory (opened with WRITE_DAC,
// and WRITE_OWNER for the owner); no inheritance is pushed to what is
// inside. Fails with "set security of PATH: <system text>".
util::Result<void> SetSecurity(HANDLE h, const std::string& path, const wchar_t* sddl, bool owner);

// Creates the directory `path` with the security descriptor `sddl`; one
// that exists already is left as it is. True when it was made here. Fails
// with "mkdir PATH: <system text>".
util::Result<bool> MakeDirectoryWith(const std::string& path, const wchar_t* sddl);

// JudgeDirectory over the owner and DACL of an open directory (opened with
// READ_CONTROL).
util::Result<DirectoryVerdict> JudgeOpenDirectory(HANDLE h, const std::string& path);

}  // namespace os::win32
