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

}  // namespace os::win32
