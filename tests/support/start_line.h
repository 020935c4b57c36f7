// Lets a number of threads start a step together: each waits at the line
// until all have arrived. (std::latch is avoided: the atomic waits of the
// MinGW GCC 12 library can miss a wake-up, GCC bug 106183.)
#pragma once

#include <condition_variable>
#include <mutex>

namespace testing_support {

class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) {
      all_.notify_all();
      return;
    }
    all_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int waiting_;
};

}  // namespace testing_support
