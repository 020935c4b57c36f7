// The exec and run commands: run a program with full rights for a caller
// that may not have them. With administrator rights the program is started
// here directly; otherwise the service starts it (POST /run) with this
// process's standard handles and channel, after the console relay. run
// ends with the program's exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace client {

// The channel named by CHANNEL: decimal digits only (leading zeros
// allowed), at most 2^64 - 1. Unset, empty, malformed, out of range or 0:
// no channel (0).
std::uint64_t ParseChannel(std::optional<std::string_view> value);

// "exit status 5"; codes of 65536 and above in hexadecimal: "exit status 0xc0000005".
std::string ExitStatusText(std::uint32_t code);

// The service's error text for a failed run: "remote respond %d: %s" with
// the body trimmed of white space at both ends.
util::Error RemoteError(int status, std::string_view body);

// The exit code that a 200 answer to /run carries in kExitCodeHeader:
// decimal digits only, at most 2^32 - 1. Absent: "service sent no exit
// code: it may be older than this runner"; anything else: "service sent an
// invalid exit code: VALUE" (the value quoted as the logger quotes).
util::Result<std::uint32_t> ParseExitCode(std::optional<std::string_view> value);

// exec: status 0 once the program has ended (through the service whatever
// its exit code; started here, only for exit code 0).
util::Result<void> Exec();

// run: exec, but the process ends with the program's exit code
// (os::ProcessStatusOf); the runner's own failures are errors (status
// kStatusRunFailed).
util::Result<void> Run();

}  // namespace client
