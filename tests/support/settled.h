// A count that moves while a process settles (its threads starting or
// ending): read every `interval` until it has held the same value for
// `samples` readings in a row, or `maxReadings` readings have passed.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Count>
int SettledCount(Count count, int samples, std::chrono::milliseconds interval, int maxReadings) {
  int last = count();
  for (int same = 0, i = 0; same < samples && i < maxReadings; ++i) {
    std::this_thread::sleep_for(interval);
    const int now = count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace testing_support
