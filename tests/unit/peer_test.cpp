// The portable parts of the peer checks: start times as the systems give
// them, and the comparison with the moment a connection was accepted.
#include <gtest/gtest.h>

#include <limits>

#include "os/peer.h"

namespace {

constexpr os::ProcessTime kMax = std::numeric_limits<os::ProcessTime>::max();

TEST(PeerRules, FileTimesAsProcessTimes) {
  const struct {
    std::uint32_t low, high;
    os::ProcessTime want;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      // The low half with its top bit set is still unsigned.
      {0x80000000u, 0, 0x80000000LL},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFLL},
      {0, 1, 0x100000000LL},
      // 2024-01-01 00:00:00 UTC.
      {0x7689C000u, 0x01DA3C45u, 133485408000000000LL},
      // Beyond what a signed value holds: the latest moment instead.
      {0xFFFFFFFFu, 0xFFFFFFFFu, kMax},
      {0, 0x80000000u, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::ProcessTimeFromFileTime(c.low, c.high), c.want) << std::hex << c.high << ":" << c.low;
  }
}

TEST(PeerRules, ClockTicksAsProcessTimes) {
  const struct {
    std::uint64_t ticks;
    long hz;
    os::ProcessTime want;
  } cases[] = {
      {0, 100, 0},
      {1, 100, 10'000'000},
      {12345, 100, 123'450'000'000},
      {1, 1000, 1'000'000},
      {7, 3, 2'333'333'333},  // the start of the tick, rounded down
      {1, 0, 0},
      {1, -100, 0},
      // Too far for nanoseconds in 63 bits: the latest moment.
      {std::numeric_limits<std::uint64_t>::max(), 100, kMax},
      {std::numeric_limits<std::uint64_t>::max(), 1, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::ProcessTimeFromTicks(c.ticks, c.hz), c.want) << c.ticks << " at " << c.hz;
  }
}

TEST(PeerRules, StartedNoLaterThanTheAccept) {
  const struct {
    os::ProcessTime start, accepted;
    bool want;
  } cases[] = {
      {100, 200, true},
      {200, 200, true},   // the same tick
      {201, 200, false},  // a process that took over the id later
      {0, 0, true},
      {kMax, 0, false},
      {0, kMax, true},
  };
  for (const auto& c : cases) EXPECT_EQ(os::StartedBy(c.start, c.accepted), c.want) << c.start << " " << c.accepted;
}

}  // namespace
