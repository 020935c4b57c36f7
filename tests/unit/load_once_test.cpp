/*
 * Checks a value that is loaded on first use: the first caller's loader runs, and later callers
 * get its outcome, whether that is the shared value or the error. One test lets eight threads race
 * for the first use, the other asks twice in a row with different loaders.
 */
#include "util/load_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Table {
  int value = 0;
};

TEST(LoadOnce, ConcurrentFirstUsesLoadOnceAndShareTheValue) {
  util::LoadOnce<Table> once;
  std::atomic<int> loads{0};
  auto load = [&](Table& t) -> util::Result<void> {
    ++loads;
    t.value = 42;
    return util::Ok();
  };
  std::vector<const Table*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes a slot of its own, read after the joins, so the vector needs no lock.
    threads.emplace_back([&, i] { seen[i] = *once.Get(load); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const Table* t : seen) {
    ASSERT_EQ(t, seen[0]);
    EXPECT_EQ(t->value, 42);
  }
}

TEST(LoadOnce, TheFirstFailureStaysTheAnswer) {
  util::LoadOnce<Table> once;
  int loads = 0;
  auto failing = [&](Table&) -> util::Result<void> {
    ++loads;
    return util::Fail("crypto: cannot load libcrypto.so.3");
  };
  auto working = [&](Table&) -> util::Result<void> {
    ++loads;
    return util::Ok();
  };
  const auto first = once.Get(failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "crypto: cannot load libcrypto.so.3");
  // This loader would succeed, but it is not called: loads stays at 1.
  const auto second = once.Get(working);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "crypto: cannot load libcrypto.so.3");
  EXPECT_EQ(loads, 1);
}

}  // namespace
