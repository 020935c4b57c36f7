/*
 * Treats handles as plain file descriptors: any negative number is invalid, and a failed close is
 * returned as an error.
 */
#include <unistd.h>

#include "os/handle.h"

namespace os {

NativeHandle HandleTraits::Invalid() noexcept { return -1; }

bool HandleTraits::IsValid(NativeHandle h) noexcept { return h >= 0; }

util::Result<void> HandleTraits::Close(NativeHandle h) noexcept {
  if (::close(h) != 0) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

std::uint64_t HandleValue(NativeHandle h) { return static_cast<std::uint64_t>(h); }

// Undoes HandleValue: -1 widens to all ones there and narrows back to -1 here.
NativeHandle HandleFromValue(std::uint64_t value) { return static_cast<NativeHandle>(value); }

}  // namespace os
