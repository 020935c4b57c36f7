// The exec command: runs a program with full rights for a caller that may
// not have them. With administrator rights the program is started here
// directly; otherwise the service starts it (POST /run) with this process's
// standard handles and channel, after the console relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace windows {

// The channel named by CHANNEL: decimal digits only (leading zeros
// allowed), at most 2^64 - 1. Unset, empty, malformed, out of range or 0:
// no channel (0).
std::uint64_t ParseChannel(std::optional<std::string_view> value);

// "exit status 5"; codes of 65536 and above in hexadecimal: "exit status 0xc0000005".
std::string ExitStatusText(std::uint32_t code);

// The service's error text for a failed run: "remote respond %d: %s" with
// the body trimmed of white space at both ends.
util::Error RemoteError(int status, std::string_view body);

util::Result<void> Exec();

}  // namespace windows
