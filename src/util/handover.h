// A hand-over between two threads without a queue: a sender waits until a
// receiver has taken its value, so values arrive in the order they were
// sent and a sender knows that its value was taken. Closing ends the
// hand-over for both sides: waiting senders get false, receivers nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <typename T>
class HandOver {
 public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Blocks until a receiver has taken `value` (true) or the hand-over is
  // closed first (false; the value is dropped).
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed before anyone took it
    return false;
  }

  // Blocks until a sender hands a value over; nullopt once the hand-over is
  // closed.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || slot_; });
    if (closed_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  // Ends the hand-over; may be called more than once and from any thread.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace util
