/*
 * Fetches the calling thread's last error code and turns system codes into UTF-8 text.
 */
#include <windows.h>

#include <vector>

#include "os/system_error.h"
#include "os/win32/wide_win.h"

namespace os {

util::SystemCode LastSystemError() { return GetLastError(); }

std::string SystemErrorText(util::SystemCode code) {
  // Inserts such as %1 stay as they are, since no arguments are passed to fill them.
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  static_assert(kFlags == 0x3200);
  // The largest message FormatMessageW can give is 64 KiB.
  std::vector<wchar_t> buf(32768);
  DWORD n = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf.data(),
                           static_cast<DWORD>(buf.size()), nullptr);
  // The English text may not be installed; language 0 lets Windows choose one by its own search
  // order.
  if (n == 0) n = FormatMessageW(kFlags, nullptr, code, 0, buf.data(), static_cast<DWORD>(buf.size()), nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return win32::FromWide(std::wstring_view(buf.data(), n));
}

util::Error InvalidArgument() { return util::Error::New("invalid argument"); }

}  // namespace os
