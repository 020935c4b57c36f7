// The Windows launcher's path rule and its job attribute, open to the
// tests.
#pragma once

#include <windows.h>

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

// Puts the job `*job` into the attribute list of a start
// (PROC_THREAD_ATTRIBUTE_JOB_LIST, Windows 10 and later; `job` must live
// until the start), so that the process is created in the job: a service
// that dies between the creation and any later step leaves no suspended
// program behind, the job ending it as its last handle closes. False where
// the system does not take the attribute: the process is then put in the
// job after its creation (AssignProcessToJobObject).
bool ListJob(LPPROC_THREAD_ATTRIBUTE_LIST attrs, HANDLE* job);

}  // namespace os::win32
