#include "os/thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "os/process.h"

namespace os {

struct ReusedThreads::State {
  State(std::size_t stack, std::chrono::milliseconds idle, std::size_t max)
      : stackSize(stack), idleTime(idle), maxIdle(max) {}

  // A thread's life: its first body, then the bodies handed to it while it
  // waits, until it has waited idleTime in vain, too many others wait, or
  // the owner is gone.
  static void Serve(const std::shared_ptr<State>& s, std::function<void()> body) {
    body();
    body = nullptr;
    std::unique_lock lock(s->mutex);
    while (!s->closing && s->waiting < s->maxIdle) {
      ++s->waiting;
      s->wake.wait_for(lock, s->idleTime, [&] { return !s->bodies.empty() || s->closing; });
      --s->waiting;
      if (s->bodies.empty()) return;
      body = std::move(s->bodies.front());
      s->bodies.pop_front();
      lock.unlock();
      body();
      body = nullptr;  // what the body holds goes now, not with the next body
      lock.lock();
    }
  }

  const std::size_t stackSize;
  const std::chrono::milliseconds idleTime;
  const std::size_t maxIdle;
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Bodies handed over and not yet taken; there are always fewer of them
  // than waiting threads, so each has a thread that will take it.
  std::deque<std::function<void()>> bodies;
  std::size_t waiting = 0;
  bool closing = false;
};

ReusedThreads::ReusedThreads(std::size_t stackSize, std::chrono::milliseconds idleTime, std::size_t maxIdle)
    : state_(std::make_shared<State>(stackSize, idleTime, maxIdle)) {}

ReusedThreads::~ReusedThreads() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

util::Result<void> ReusedThreads::Start(std::function<void()> body) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting > state_->bodies.size()) {
      state_->bodies.push_back(std::move(body));
      state_->wake.notify_one();
      return {};
    }
  }
  return StartNewDetachedThread([s = state_, body = std::move(body)]() mutable { State::Serve(s, std::move(body)); },
                                state_->stackSize);
}

std::size_t ReusedThreads::Waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

util::Result<void> StartDetachedThread(std::function<void()> body, std::size_t stackSize) {
  // Never destroyed: threads may still be handed bodies while the process
  // ends.
  static auto* const threads = new ReusedThreads(kSmallStack, std::chrono::seconds(10), 16);
  static const std::uint32_t owner = CurrentProcessId();
  // A child made by fork has none of its parent's threads, only their
  // bookkeeping: it starts its own.
  if (stackSize != kSmallStack || CurrentProcessId() != owner) {
    return StartNewDetachedThread(std::move(body), stackSize);
  }
  return threads->Start(std::move(body));
}

}  // namespace os
