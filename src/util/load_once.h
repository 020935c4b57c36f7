// A value set up once, on first use, by whichever thread comes first: the
// entry points of a library loaded when first needed. The outcome of the
// first attempt, value or error, stays the answer.
#pragma once

#include <mutex>
#include <optional>

#include "util/error.h"

namespace util {

template <typename T>
class LoadOnce {
 public:
  // `load(T&)` fills the value and returns Result<void>; it runs at most once.
  template <typename Load>
  Result<const T*> Get(Load load) {
    std::call_once(once_, [&] {
      if (auto loaded = load(value_); !loaded) failure_ = loaded.error();
    });
    if (failure_) return Fail(*failure_);
    return &value_;
  }

 private:
  std::once_flag once_;
  T value_{};
  std::optional<Error> failure_;
};

}  // namespace util
