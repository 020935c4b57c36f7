// Writing UTF-16 text to a console, shared by the error line and the
// console relay.
#pragma once

#include <windows.h>

#include <string_view>

#include "util/error.h"

namespace os::win32 {

// WriteConsoleW until all of `text` is written.
util::Result<void> WriteConsoleText(HANDLE console, std::u16string_view text);

}  // namespace os::win32
