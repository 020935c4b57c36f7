/*
 * Writes UTF-16 text to a console in pieces and UTF-8 text to standard error. Standard error takes
 * the UTF-16 path only when the text holds a non-ASCII byte and the handle is a console; otherwise
 * the bytes go out unchanged through WriteHandle.
 */
#include <windows.h>

#include <algorithm>

#include "os/console.h"
#include "os/stream.h"
#include "os/win32/console_text_win.h"
#include "util/utf.h"

namespace os {

namespace win32 {

util::Result<void> WriteConsoleText(HANDLE console, std::u16string_view text) {
  const auto* p = reinterpret_cast<const wchar_t*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    // A piece never ends inside a surrogate pair: the console would show
    // each half as a character of its own.
    const DWORD chunk = static_cast<DWORD>(util::Utf16PieceLength(std::u16string_view(
        reinterpret_cast<const char16_t*>(p), left), 16384));
    if (!WriteConsoleW(console, p, chunk, &written, nullptr)) return util::Fail(util::Error::FromLastSystemError());
    // A call that succeeds without writing would leave `left` as it was and repeat the loop for
    // ever, so it counts as a write fault.
    if (written == 0) return util::Fail(util::Error::FromSystem(ERROR_WRITE_FAULT));
    p += written;
    left -= written;
  }
  return {};
}

}  // namespace win32

util::Result<void> WriteStandardError(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE) return util::Fail(util::Error::FromLastSystemError());
  if (h == nullptr) return util::Fail(util::Error::FromSystem(ERROR_INVALID_HANDLE));
  const bool nonAscii =
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // Only the call's success matters: it fails for a file or a pipe.
  DWORD mode;
  if (nonAscii && GetConsoleMode(h, &mode)) {
    return win32::WriteConsoleText(h, util::Utf8ToUtf16(text));
  }
  return WriteHandle(h, text.data(), text.size());
}

}  // namespace os
