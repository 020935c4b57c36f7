// The place of a file or folder as the judgements of os/image.h take it:
// shared by the program's place (image_win.cpp) and the folders of PATH
// that a started program gets (dll_search_win.cpp).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "os/image.h"

namespace os::win32 {

// An open file or folder: its owner, its DACL and whether it is a reparse
// point; nullopt when its security cannot be read.
std::optional<SecuredObject> SecuredObjectOf(HANDLE h, const std::string& path);

// The folders that hold `finalPath` (a path as FinalPathOf gives it), from
// the one that holds it directly up to its volume's root, each opened
// itself (FILE_FLAG_OPEN_REPARSE_POINT, never a link's target). nullopt
// unless the path is on a fixed disk of this machine reached by a drive
// letter ("\\?\C:\...") whose file system keeps access rules (NTFS, ReFS:
// a FAT volume keeps none, and a removable medium carries the owners and
// rules of whichever machine wrote it; `onVolume` is an open handle on the
// volume, for its flags), or when a folder cannot be read.
std::optional<std::vector<SecuredObject>> FoldersAbove(const std::wstring& finalPath, HANDLE onVolume);

}  // namespace os::win32
