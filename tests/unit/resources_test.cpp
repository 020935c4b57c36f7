/*
 * Checks that owning handles close their value exactly once and that scope guards run in reverse
 * order. The handles are plain ints whose traits log each close in a vector local to the test,
 * reached through a global pointer. A test therefore sets the pointer before its first owner can
 * close and clears it after the last.
 */
#include <gtest/gtest.h>

#include "util/close.h"
#include "util/scope.h"
#include "util/unique.h"

namespace {

std::vector<int>* g_closed = nullptr;

struct FakeTraits {
  using Type = int;
  static int Invalid() noexcept { return -1; }
  static util::Result<void> Close(int v) noexcept {
    g_closed->push_back(v);
    // 13 is the one value whose close fails; it is logged first, so a failed close still counts as
    // made.
    if (v == 13) return util::Fail("close failed");
    return {};
  }
};
using FakeHandle = util::Unique<FakeTraits>;

TEST(Unique, ClosesOnceOnEveryWayOut) {
  std::vector<int> closed;
  g_closed = &closed;
  {
    FakeHandle a(1);
    FakeHandle b(2);
    FakeHandle moved(std::move(a));
    EXPECT_FALSE(a.valid());
    FakeHandle released(3);
    EXPECT_EQ(released.release(), 3);
    *b.put() = 4;  // put closes 2 first
  }
  // 2 by put, then destruction in reverse order: released (empty), moved (1), b (4), a (empty).
  EXPECT_EQ(closed, (std::vector<int>{2, 1, 4}));
  g_closed = nullptr;
}

// An owner for which every negative value is empty, as a Win32 HANDLE's
// null and INVALID_HANDLE_VALUE both are.
struct SeveralEmptyTraits : FakeTraits {
  // Hides the base's rule by name: -2 differs from Invalid() yet still counts as empty.
  static bool IsValid(int v) noexcept { return v >= 0; }
};

TEST(Unique, EveryEmptyValueIsNeitherHeldNorClosed) {
  struct Case {
    int value;
    bool held;
  };
  for (const Case c : {Case{-1, false}, Case{-2, false}, Case{0, true}, Case{7, true}}) {
    SCOPED_TRACE(c.value);
    std::vector<int> closed;
    g_closed = &closed;
    {
      util::Unique<SeveralEmptyTraits> owner(c.value);
      EXPECT_EQ(owner.valid(), c.held);
      util::Unique<SeveralEmptyTraits> moved(std::move(owner));
      EXPECT_FALSE(owner.valid());
      EXPECT_EQ(moved.valid(), c.held);
      // Closing an empty owner succeeds without reaching the traits, so for -1 and -2 the log
      // stays empty.
      EXPECT_TRUE(moved.Close());
      EXPECT_FALSE(moved.valid());
    }
    EXPECT_EQ(closed, c.held ? std::vector<int>{c.value} : std::vector<int>{});
    g_closed = nullptr;
  }
}

TEST(CloseSilent, IgnoresTheErrorAndEmptiesTheOwner) {
  std::vector<int> closed;
  g_closed = &closed;
  FakeHandle h(13);
  util::CloseSilent(h);
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(closed, std::vector<int>{13});
  // The same value closed directly reports the failure, proving that CloseSilent above had an
  // error to drop.
  FakeHandle again(13);
  EXPECT_FALSE(again.Close().has_value());
  g_closed = nullptr;
}

TEST(ScopeExit, RunsInReverseOrderUnlessReleased) {
  std::string order;
  {
    auto first = util::scope_exit([&] { order += "1"; });
    auto second = util::scope_exit([&] { order += "2"; });
    auto skipped = util::scope_exit([&] { order += "x"; });
    skipped.release();
  }
  EXPECT_EQ(order, "21");
}

}  // namespace
