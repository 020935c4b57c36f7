// What a fuzz target asserts: a broken promise prints what it was about and
// aborts, which libFuzzer saves as a crash and the replay test reports.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

// A generator that depends on nothing but the input, so that a replay under
// another standard library draws the same numbers.
class Draw {
 public:
  explicit Draw(std::string_view input) {
    for (unsigned char c : input) state_ = (state_ ^ c) * 1099511628211ull;
  }
  // A number in [0, n).
  std::size_t Below(std::size_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return n == 0 ? 0 : static_cast<std::size_t>(state_ % n);
  }

 private:
  unsigned long long state_ = 14695981039346656037ull;
};

}  // namespace fuzz
