// What the Windows file facility shares with the launcher.
#pragma once

#include <windows.h>

#include <string>

#include "util/error.h"

namespace os::win32 {

// The path by which the system now knows an open file, every link resolved
// (GetFinalPathNameByHandleW, normalised, "\\?\C:\..." or
// "\\?\UNC\server\share\..."). Fails with the system's text.
util::Result<std::wstring> FinalPathOf(HANDLE h);

}  // namespace os::win32
