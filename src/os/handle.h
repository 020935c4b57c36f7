// Owned native handles: HANDLE on Windows, file descriptors on Linux.
#pragma once

#include <cstdint>

#include "os/native.h"
#include "util/error.h"
#include "util/unique.h"

namespace os {

struct HandleTraits {
  using Type = NativeHandle;
  static NativeHandle Invalid() noexcept;
  // False for every value that is no handle: Windows null and
  // INVALID_HANDLE_VALUE (what CreateFileW and GetStdHandle give for none),
  // Linux a negative number.
  static bool IsValid(NativeHandle h) noexcept;
  static util::Result<void> Close(NativeHandle h) noexcept;
};

using OwnedHandle = util::Unique<HandleTraits>;

// The handle's bits as an unsigned number (the value that travels in a run
// request and in CHANNEL).
std::uint64_t HandleValue(NativeHandle h);
// The handle whose bits are `value`.
NativeHandle HandleFromValue(std::uint64_t value);

}  // namespace os
