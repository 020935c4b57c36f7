#include <windows.h>

#include <vector>

#include "os/env.h"
#include "os/win32/wide_win.h"

namespace os {

std::optional<std::string> Getenv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  auto wname = win32::ToWide(name);
  if (!wname) return std::nullopt;
  std::vector<wchar_t> buf(256);
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set to the empty text
    }
    if (n < buf.size()) return win32::FromWide(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n is the size needed, with the terminating NUL
  }
}

}  // namespace os
