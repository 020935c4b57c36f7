// The portable parts of the peer checks: start times as the systems give
// them, the comparison with the moment a connection was accepted, and what
// the handle values of a request stand for on each system.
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

// Which values mean "the caller has no such stream", which are refused
// before any system call, and which are taken from the caller.
TEST(PeerRules, HandleValues) {
  using enum os::HandleValueKind;
  constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
  auto negative = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  const struct {
    std::uint64_t value;
    os::HandleValueKind windows, posix;
    const char* windowsReason;  // NoHandleReason, where not Handle
    const char* posixReason;
  } cases[] = {
      // INVALID_HANDLE_VALUE, GetCurrentProcess(): the caller has no stream.
      {kAllOnes, None, None, "handle value 18446744073709551615 names no handle",
       "no descriptor has the number 18446744073709551615"},
      // GetStdHandle's null; on Linux standard input.
      {0, None, Handle, "handle value 0 names no handle", nullptr},
      {1, Handle, Handle, nullptr, nullptr},
      {0x1234, Handle, Handle, nullptr, nullptr},
      {0x7FFFFFFF, Handle, Handle, nullptr, nullptr},
      // GetCurrentThread(), the session, GetCurrentProcessToken(),
      // GetCurrentThreadToken(), GetCurrentThreadEffectiveToken().
      {negative(-2), Refused, Refused,
       "handle value 18446744073709551614 is a pseudo-handle, which is never taken from a caller",
       "no descriptor has the number 18446744073709551614"},
      {negative(-3), Refused, Refused,
       "handle value 18446744073709551613 is a pseudo-handle, which is never taken from a caller", nullptr},
      {negative(-4), Refused, Refused,
       "handle value 18446744073709551612 is a pseudo-handle, which is never taken from a caller", nullptr},
      {negative(-5), Refused, Refused,
       "handle value 18446744073709551611 is a pseudo-handle, which is never taken from a caller", nullptr},
      {negative(-6), Refused, Refused,
       "handle value 18446744073709551610 is a pseudo-handle, which is never taken from a caller", nullptr},
      {0x8000000000000000u, Refused, Refused,
       "handle value 9223372036854775808 is a pseudo-handle, which is never taken from a caller", nullptr},
      // The low 32 bits of -1 and -2: a pseudo-handle to a 32-bit reader.
      {0xFFFFFFFFu, Refused, Refused, "no handle has the value 4294967295", "no descriptor has the number 4294967295"},
      {0xFFFFFFFEu, Refused, Refused, "no handle has the value 4294967294", nullptr},
      {0x80000000u, Refused, Refused, "no handle has the value 2147483648", "no descriptor has the number 2147483648"},
      {0x100000000u, Refused, Refused, "no handle has the value 4294967296", "no descriptor has the number 4294967296"},
      {0x7FFFFFFFFFFFFFFFu, Refused, Refused, "no handle has the value 9223372036854775807", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(os::KindOfHandleValue(c.value, os::HandleStyle::Windows), c.windows);
    EXPECT_EQ(os::KindOfHandleValue(c.value, os::HandleStyle::Posix), c.posix);
    if (c.windowsReason != nullptr) {
      EXPECT_EQ(os::NoHandleReason(c.value, os::HandleStyle::Windows), c.windowsReason);
    }
    if (c.posixReason != nullptr) {
      EXPECT_EQ(os::NoHandleReason(c.value, os::HandleStyle::Posix), c.posixReason);
    }
  }
}

}  // namespace
