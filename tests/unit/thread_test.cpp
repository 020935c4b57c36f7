#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (up to 5 s) until `done` holds.
template <typename Pred>
bool WaitFor(Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// A body that notes the thread it ran on.
struct Ran {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::thread::id> on;

  std::function<void()> Body() {
    return [this] {
      std::lock_guard lock(mutex);
      on.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return on.size() >= n; });
  }
};

// Bodies that each wait (up to 5 s) until all `count` have arrived, which
// they can only when each has a thread of its own.
struct Meeting {
  explicit Meeting(int count) : count(count) {}
  const int count;
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};  // bodies that met the others

  std::function<void()> Body() {
    return [this] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return arrived == count; })) ++finished;
    };
  }
};

TEST(ReusedThreads, ABodyRunsOnTheThreadThatWaits) {
  os::ReusedThreads threads(os::kSmallStack, 10s, 4);
  Ran ran;
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(threads.Start(ran.Body()).has_value());
    ASSERT_TRUE(ran.WaitCount(i));
    ASSERT_TRUE(WaitFor([&] { return threads.Waiting() == 1; }));
  }
  EXPECT_EQ(ran.on[1], ran.on[0]);
  EXPECT_EQ(ran.on[2], ran.on[0]);
}

// Bodies that wait for each other each get a thread, made by the caller or
// by the pool's maker: none is queued behind a busy one.
TEST(ReusedThreads, BusyThreadsAreNotWaitedFor) {
  for (const auto making : {os::ReusedThreads::Making::kHere, os::ReusedThreads::Making::kByMaker}) {
    SCOPED_TRACE(making == os::ReusedThreads::Making::kHere ? "made here" : "made by the maker");
    os::ReusedThreads threads(os::kSmallStack, 10s, 2);
    constexpr int kBodies = 8;
    std::deque<Meeting> meetings;  // each kept to the end: its last body may still be unlocking its mutex
    for (int round = 0; round < 2; ++round) {
      Meeting& meeting = meetings.emplace_back(kBodies);
      for (int i = 0; i < kBodies; ++i) ASSERT_TRUE(threads.Start(meeting.Body(), making).has_value());
      ASSERT_TRUE(WaitFor([&] { return meeting.finished == kBodies; }))
          << "round " << round << ": " << meeting.finished << " of " << kBodies << " met";
      // No more than two are kept.
      ASSERT_TRUE(WaitFor([&] { return threads.Waiting() == 2; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(threads.Waiting(), 2u);
    }
  }
}

TEST(ReusedThreads, AThreadThatWaitsInVainEnds) {
  os::ReusedThreads threads(os::kSmallStack, 50ms, 4);
  Ran ran;
  ASSERT_TRUE(threads.Start(ran.Body()).has_value());
  ASSERT_TRUE(ran.WaitCount(1));
  EXPECT_TRUE(WaitFor([&] { return threads.Waiting() == 0; }));
  // A body after that gets a new thread.
  ASSERT_TRUE(threads.Start(ran.Body()).has_value());
  EXPECT_TRUE(ran.WaitCount(2));
}

// After a burst, the threads beyond the first keptLong that wait end after
// spareTime; those end only after idleTime.
TEST(ReusedThreads, SpareThreadsEndSoonAfterABurst) {
  os::ReusedThreads threads(os::kSmallStack, 10s, 6, 2, 300ms);
  constexpr int kBodies = 6;
  Meeting meeting(kBodies);
  for (int i = 0; i < kBodies; ++i) ASSERT_TRUE(threads.Start(meeting.Body()).has_value());
  // All six met, so six threads ran them; the four spare ones end.
  ASSERT_TRUE(WaitFor([&] { return threads.Waiting() == kBodies; }));
  ASSERT_TRUE(WaitFor([&] { return threads.Waiting() == 2; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(threads.Waiting(), 2u);
}

// What a body holds is let go when it returns, not when the thread next
// runs something.
TEST(ReusedThreads, WhatABodyHoldsGoesWithIt) {
  os::ReusedThreads threads(os::kSmallStack, 10s, 4);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(threads.Start([held = std::move(held)] {}).has_value());
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

}  // namespace
