// Owners of Win32 resources, one alias per close function (in the manner of
// WIL's unique_handle, unique_hkey, unique_hlocal and unique_schandle): the
// resource goes when its owner does, on every way out.
#pragma once

#include <windows.h>

#include "os/handle.h"
#include "util/error.h"
#include "util/unique.h"

namespace os::win32 {

// Traits for a resource whose empty value is null and whose close function
// reports its own failure.
template <typename T, util::Result<void> (*CloseFunction)(T) noexcept>
struct NullEmptyTraits {
  using Type = T;
  static T Invalid() noexcept { return nullptr; }
  static util::Result<void> Close(T value) noexcept { return CloseFunction(value); }
};

util::Result<void> CloseRegistryKey(HKEY key) noexcept;         // RegCloseKey
util::Result<void> FreeLocalMemory(HLOCAL memory) noexcept;      // LocalFree
util::Result<void> CloseService(SC_HANDLE handle) noexcept;        // CloseServiceHandle

// A kernel object (CloseHandle). Null and INVALID_HANDLE_VALUE both stand
// for none, so a value from CreateFileW and one from OpenProcess are owned
// and tested alike.
using UniqueHandle = OwnedHandle;
// An open registry key.
using UniqueHKey = util::Unique<NullEmptyTraits<HKEY, CloseRegistryKey>>;
// Memory a call allocated with LocalAlloc for its caller (security
// descriptors, SDDL texts, decoded certificate structures).
using UniqueLocal = util::Unique<NullEmptyTraits<HLOCAL, FreeLocalMemory>>;
// A connection to the service control manager or a service.
using UniqueServiceHandle = util::Unique<NullEmptyTraits<SC_HANDLE, CloseService>>;

}  // namespace os::win32
