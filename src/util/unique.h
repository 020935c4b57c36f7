// One generic move-only owner of a native resource, parameterised by a
// traits type that names the invalid value and the close function
// (in the manner of WIL's unique_any and Chromium's ScopedGeneric).
#pragma once

#include <utility>

#include "util/error.h"

namespace util {

// Traits must provide:
//   using Type = ...;
//   static Type Invalid() noexcept;            the value of an empty owner
//   static Result<void> Close(Type) noexcept;
// and may provide, when more values than Invalid() stand for no resource
// (a Win32 HANDLE: null and INVALID_HANDLE_VALUE, as Chromium's
// HandleTraits::IsHandleValid has it):
//   static bool IsValid(Type) noexcept;
template <typename Traits>
class Unique {
 public:
  using Type = typename Traits::Type;

  Unique() noexcept : value_(Traits::Invalid()) {}
  explicit Unique(Type value) noexcept : value_(value) {}
  Unique(Unique&& other) noexcept : value_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  Type get() const noexcept { return value_; }
  bool valid() const noexcept { return Holds(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // For out-parameters: releases the current value and gives its slot.
  Type* put() noexcept {
    reset();
    return &value_;
  }
  Type release() noexcept { return std::exchange(value_, Traits::Invalid()); }
  void reset(Type value = Traits::Invalid()) noexcept {
    Type old = std::exchange(value_, value);
    if (Holds(old)) (void)Traits::Close(old);
  }
  // Closes now and reports the close's error; the owner is empty afterwards.
  Result<void> Close() noexcept {
    Type old = release();
    if (!Holds(old)) return {};
    return Traits::Close(old);
  }

 private:
  static bool Holds(Type value) noexcept {
    if constexpr (requires { Traits::IsValid(value); }) {
      return Traits::IsValid(value);
    } else {
      return value != Traits::Invalid();
    }
  }

  Type value_;
};

}  // namespace util
