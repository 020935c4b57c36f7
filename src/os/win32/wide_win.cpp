/*
 * Converts text between UTF-8 and the UTF-16 of Win32 calls. Only ToWide rejects NUL, at which a
 * call reading a terminated string would cut the text short.
 */
#include "os/win32/wide_win.h"

#include "os/system_error.h"
#include "util/utf.h"

namespace os::win32 {

// The pointer casts below rely on both types having the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

util::Result<std::wstring> ToWide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return util::Fail(InvalidArgument());
  std::u16string u = util::Utf8ToUtf16(text);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

std::string FromWide(std::wstring_view text) {
  return util::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace os::win32
