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

TEST(CloseSilent, IgnoresTheErrorAndEmptiesTheOwner) {
  std::vector<int> closed;
  g_closed = &closed;
  FakeHandle h(13);
  util::CloseSilent(h);
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(closed, std::vector<int>{13});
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
