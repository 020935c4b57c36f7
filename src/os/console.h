// Standard error of the process, as the error line and the log use it.
#pragma once

#include <string_view>

#include "util/error.h"

namespace os {

// Writes `text` (UTF-8) to the process's standard error handle.
// Windows: WriteFile of the UTF-8 bytes, except when the text holds a byte
// of 0x80 or above and standard error is a console (GetConsoleMode
// succeeds): then the text is converted to UTF-16 and written with
// WriteConsoleW. Linux: write(2) of the bytes.
util::Result<void> WriteStandardError(std::string_view text);

}  // namespace os
