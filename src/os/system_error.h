// System error codes and their texts, made the same at the edge: each
// platform renders its own codes as the system's message.
#pragma once

#include <string>

#include "util/error.h"

namespace os {

// The calling thread's last error: GetLastError() on Windows, errno on Linux.
util::SystemCode LastSystemError();

// The system's message for a code.
// Windows: FormatMessageW with FROM_SYSTEM | ARGUMENT_ARRAY | IGNORE_INSERTS,
// first in US English (0x0409), then in the default language, trailing CR and
// LF removed; "winapi error #<code>" when the system has no message.
// Linux: strerror's text.
std::string SystemErrorText(util::SystemCode code);

// The error for a text that cannot be handed to the system because it holds
// a NUL character.
util::Error InvalidArgument();

}  // namespace os
