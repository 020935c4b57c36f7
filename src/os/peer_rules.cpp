// The parts of the peer checks that need nothing of the platform: the
// conversions of process start times and their comparison.
#include <limits>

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

}  // namespace os
