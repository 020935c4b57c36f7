/*
 * Closes Win32 handles, tells absent ones from usable ones, and turns them into 64-bit numbers and
 * back without duplicating them.
 */
#include <windows.h>

#include "os/handle.h"

namespace os {

NativeHandle HandleTraits::Invalid() noexcept { return nullptr; }

// CreateFileW fails with INVALID_HANDLE_VALUE, CreateJobObjectW with null, so both count as no
// handle.
bool HandleTraits::IsValid(NativeHandle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

util::Result<void> HandleTraits::Close(NativeHandle h) noexcept {
  if (!CloseHandle(h)) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

std::uint64_t HandleValue(NativeHandle h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

// In a 32-bit build the cast drops the upper 32 bits.
NativeHandle HandleFromValue(std::uint64_t value) { return reinterpret_cast<NativeHandle>(static_cast<std::uintptr_t>(value)); }

}  // namespace os
