// User names on Linux, for records and messages.
#pragma once

#include <cstdint>
#include <string>

namespace os::posix {

// The name of the user `uid` (getpwuid_r); empty when it has none. A name
// that /etc/passwd holds, where nsswitch.conf has the system ask that file
// first, is kept until either file changes (two stat calls a request).
std::string UserName(std::uint32_t uid);

}  // namespace os::posix
