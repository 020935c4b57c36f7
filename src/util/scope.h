// scope_exit: runs an action when the scope is left, on every way out,
// unless released. Actions in one scope run in reverse order of declaration.
#pragma once

#include <utility>

namespace util {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
ScopeExit<F> scope_exit(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace util
