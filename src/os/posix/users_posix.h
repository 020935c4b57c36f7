// User names on Linux, for records and messages.
#pragma once

#include <cstdint>
#include <string>

namespace os::posix {

// The name of the user `uid` (getpwuid_r); empty when it has none.
std::string UserName(std::uint32_t uid);

}  // namespace os::posix
