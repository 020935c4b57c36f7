/*
 * Lists the calling thread's stack as text, one line per frame, with module file name and offset
 * instead of function names.
 */
#include <windows.h>

#include <cstdio>

#include "os/trace.h"
#include "os/win32/wide_win.h"

namespace os {

std::string CurrentStackTrace() {
  void* frames[64];
  // Skips one frame, this function's own, and records at most 64.
  const USHORT n = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    char line[600];
    // Looks the module up by an address inside it and takes no reference, so nothing has to be
    // released.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t name[MAX_PATH];
      const DWORD len = GetModuleFileNameW(module, name, MAX_PATH);
      std::string file = win32::FromWide(std::wstring_view(name, len));
      if (auto slash = file.find_last_of('\\'); slash != std::string::npos) file.erase(0, slash + 1);
      // The offset from the load base stays the same wherever the module is loaded: address
      // 0x7ff600001234 in a module at 0x7ff600000000 prints +0x1234.
      std::snprintf(line, sizeof line, "  %s+0x%llx\n", file.c_str(),
                    static_cast<unsigned long long>(static_cast<char*>(frames[i]) - reinterpret_cast<char*>(module)));
    } else {
      std::snprintf(line, sizeof line, "  0x%p\n", frames[i]);
    }
    out += line;
  }
  return out;
}

}  // namespace os
