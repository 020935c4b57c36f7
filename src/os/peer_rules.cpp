// The parts of the peer checks that need nothing of the platform: the
// conversions of process start times and their comparison, and what the
// handle values of a request stand for.
#include <cstdint>
#include <limits>
#include <string>

#include "os/peer.h"

namespace os {

ProcessTime ProcessTimeFromFileTime(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t value = (std::uint64_t{high} << 32) | low;
  // No FILETIME of a real moment comes near the sign bit (that is year 30828).
  if (value > static_cast<std::uint64_t>(std::numeric_limits<ProcessTime>::max())) {
    return std::numeric_limits<ProcessTime>::max();
  }
  return static_cast<ProcessTime>(value);
}

ProcessTime ProcessTimeFromTicks(std::uint64_t ticks, long ticksPerSecond) {
  if (ticksPerSecond <= 0) return 0;
  // ticks < 2^64 and 10^9 < 2^30: the product fits in 128 bits.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(ticks) * 1'000'000'000u /
                                  static_cast<unsigned __int128>(ticksPerSecond);
  constexpr auto kMax = std::numeric_limits<ProcessTime>::max();
  return nanos > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<ProcessTime>(nanos);
}

bool StartedBy(ProcessTime start, ProcessTime accepted) { return start <= accepted; }

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// The largest value a handle or descriptor can have: 31 bits (Linux INT_MAX;
// Windows handles count in their low 32 bits, read as signed).
constexpr std::uint64_t kLargestHandle = 0x7FFFFFFF;

}  // namespace

HandleValueKind KindOfHandleValue(std::uint64_t value, HandleStyle style) {
  if (value == kAllOnes) return HandleValueKind::None;
  if (style == HandleStyle::Windows && value == 0) return HandleValueKind::None;
  return value <= kLargestHandle ? HandleValueKind::Handle : HandleValueKind::Refused;
}

std::string NoHandleReason(std::uint64_t value, HandleStyle style) {
  const std::string number = std::to_string(value);
  if (style == HandleStyle::Posix) return "no descriptor has the number " + number;
  if (value == 0 || value == kAllOnes) return "handle value " + number + " names no handle";
  if (static_cast<std::int64_t>(value) < 0) {
    return "handle value " + number + " is a pseudo-handle, which is never taken from a caller";
  }
  return "no handle has the value " + number;
}

}  // namespace os
