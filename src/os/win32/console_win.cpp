#include <windows.h>

#include <algorithm>

#include "os/console.h"
#include "os/stream.h"
#include "util/utf.h"

namespace os {

util::Result<void> WriteStandardError(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE) return util::Fail(util::Error::FromLastSystemError());
  if (h == nullptr) return util::Fail(util::Error::FromSystem(ERROR_INVALID_HANDLE));
  const bool nonAscii =
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  DWORD mode;
  if (nonAscii && GetConsoleMode(h, &mode)) {
    const std::u16string wide = util::Utf8ToUtf16(text);
    const auto* p = reinterpret_cast<const wchar_t*>(wide.data());
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
      if (!WriteConsoleW(h, p, chunk, &written, nullptr)) return util::Fail(util::Error::FromLastSystemError());
      if (written == 0) return util::Fail(util::Error::FromSystem(ERROR_WRITE_FAULT));
      p += written;
      left -= written;
    }
    return {};
  }
  return WriteHandle(h, text.data(), text.size());
}

}  // namespace os
