#include "os/thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "os/process.h"

namespace os {

struct ReusedThreads::State {
  State(std::size_t stack, std::chrono::milliseconds idle, std::size_t max, std::size_t kept,
        std::chrono::milliseconds spare)
      : stackSize(stack), idleTime(idle), maxIdle(max), keptLong(kept), spareTime(spare) {}

  // A thread's life: the bodies handed over, one after the other, and
  // between them a wait for the next, until it has waited in vain (idleTime
  // when fewer than keptLong others wait, spareTime otherwise), too many
  // others wait, or the owner is gone.
  static void Serve(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    --s->starting;
    while (true) {
      if (!s->bodies.empty()) {
        std::function<void()> body = std::move(s->bodies.front());
        s->bodies.pop_front();
        lock.unlock();
        body();
        body = nullptr;  // what the body holds goes now, not with the next body
        lock.lock();
        continue;
      }
      if (s->closing || s->waiting >= s->maxIdle) return;
      const auto patience = s->waiting < s->keptLong ? s->idleTime : s->spareTime;
      ++s->waiting;
      const bool handed = s->wake.wait_for(lock, patience, [&] { return !s->bodies.empty() || s->closing; });
      --s->waiting;
      if (!handed || s->bodies.empty()) return;
    }
  }

  // The maker's life: it makes the threads that Start asks of it (Making::kByMaker), so that
  // whoever hands a body over never waits for a thread to be made (which
  // maps a stack and so takes the process's address space lock, and
  // glibc's lock of thread stacks, both shared with every thread that
  // ends). A thread that cannot be made is tried again a moment later; the
  // bodies wait meanwhile, and a thread that finishes its body takes the
  // next one.
  static void Make(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    while (!s->closing) {
      s->makerWake.wait(lock, [&] { return s->toMake > 0 || s->closing; });
      if (s->closing) return;
      --s->toMake;
      lock.unlock();
      const bool made = StartNewDetachedThread([s] { Serve(s); }, s->stackSize).has_value();
      lock.lock();
      if (!made) {
        ++s->toMake;
        s->makerWake.wait_for(lock, std::chrono::milliseconds(10), [&] { return s->closing; });
      }
    }
  }

  const std::size_t stackSize;
  const std::chrono::milliseconds idleTime;
  const std::size_t maxIdle;
  const std::size_t keptLong;
  const std::chrono::milliseconds spareTime;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable makerWake;
  // Bodies handed over and not yet taken. Each has a thread that will take
  // it: one that waits, or one the maker makes (`starting` counts those
  // asked of it that have not begun).
  std::deque<std::function<void()>> bodies;
  std::size_t waiting = 0;
  std::size_t starting = 0;
  std::size_t toMake = 0;
  bool makerStarted = false;
  bool closing = false;
};

ReusedThreads::ReusedThreads(std::size_t stackSize, std::chrono::milliseconds idleTime, std::size_t maxIdle,
                             std::size_t keptLong, std::chrono::milliseconds spareTime)
    : state_(std::make_shared<State>(stackSize, idleTime, maxIdle, keptLong, spareTime)) {}

ReusedThreads::~ReusedThreads() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
  state_->makerWake.notify_all();
}

util::Result<void> ReusedThreads::Start(std::function<void()> body, Making making) {
  const std::shared_ptr<State>& s = state_;
  std::unique_lock lock(s->mutex);
  if (s->waiting + s->starting <= s->bodies.size()) {
    if (making == Making::kByMaker && !s->makerStarted) {
      // The maker itself is made here, once.
      lock.unlock();
      auto maker = StartNewDetachedThread([s] { State::Make(s); }, s->stackSize);
      lock.lock();
      if (maker) s->makerStarted = true;
    }
    if (making == Making::kHere || !s->makerStarted) {
      ++s->starting;
      lock.unlock();
      auto made = StartNewDetachedThread([s] { State::Serve(s); }, s->stackSize);
      lock.lock();
      if (!made) {
        --s->starting;
        return made;
      }
    } else {
      ++s->starting;
      ++s->toMake;
      s->makerWake.notify_one();
    }
  }
  s->bodies.push_back(std::move(body));
  if (s->waiting > 0) s->wake.notify_one();
  return {};
}

std::size_t ReusedThreads::Waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

namespace {

// Never destroyed: threads may still be handed bodies while the process
// ends.
ReusedThreads& ProcessThreads() {
  static auto* const threads =
      new ReusedThreads(kSmallStack, std::chrono::seconds(10), 16, 2, std::chrono::milliseconds(250));
  return *threads;
}

// A child made by fork has none of its parent's threads, only their
// bookkeeping: it starts its own.
bool InForkedChild() {
  static const std::uint32_t owner = CurrentProcessId();
  return CurrentProcessId() != owner;
}

}  // namespace

util::Result<void> StartDetachedThread(std::function<void()> body, std::size_t stackSize) {
  if (stackSize != kSmallStack || InForkedChild()) return StartNewDetachedThread(std::move(body), stackSize);
  return ProcessThreads().Start(std::move(body), ReusedThreads::Making::kHere);
}

util::Result<void> HandToThread(std::function<void()> body) {
  if (InForkedChild()) return StartNewDetachedThread(std::move(body), kSmallStack);
  return ProcessThreads().Start(std::move(body), ReusedThreads::Making::kByMaker);
}

}  // namespace os
