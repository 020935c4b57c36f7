// The Windows launcher's path rule, open to the tests.
#pragma once

#include <string>

namespace os::win32 {

// The ordinary form of a final path (GetFinalPathNameByHandleW gives
// "\\?\C:\..." or "\\?\UNC\server\share\..."): "C:\..." or
// "\\server\share\..." when that form names the same file by the ordinary
// path rules (shorter than MAX_PATH, unchanged by GetFullPathNameW);
// otherwise the path as it is. A started program sees this as its image
// path.
std::wstring OrdinaryPathForm(const std::wstring& path);

// The extended form of a full Win32 path ("\\?\C:\..." for "C:\...",
// "\\?\UNC\server\share\..." for "\\server\share\..."), which every
// call takes up to 32,767 characters whether or not long paths are enabled;
// a path in that form already, or in any other form, as it is.
std::wstring ExtendedPathForm(const std::wstring& path);

}  // namespace os::win32
