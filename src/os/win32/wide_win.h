// UTF-8 <-> UTF-16 at the Win32 boundary.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace os::win32 {

// The UTF-16 form of a UTF-8 text for a Win32 call; a text that holds a NUL
// character cannot be handed over and gives "invalid argument".
util::Result<std::wstring> ToWide(std::string_view text);
std::string FromWide(std::wstring_view text);

}  // namespace os::win32
