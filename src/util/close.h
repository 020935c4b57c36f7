// CloseSilent: closes any closable object and ignores the error of the
// close. Used in scope-exit actions, where nothing useful can be done about
// a failed release.
#pragma once

#include <concepts>

namespace util {

template <typename T>
concept Closable = requires(T& t) { t.Close(); };

template <Closable T>
void CloseSilent(T& closable) noexcept {
  try {
    (void)closable.Close();
  } catch (...) {
    // A failed release is ignored; the caller goes on.
  }
}

}  // namespace util
