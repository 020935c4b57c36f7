/*
 * Gives three Win32 close functions one result type, each by its own sign of failure: RegCloseKey
 * returns the error code itself, LocalFree returns non-null, and CloseServiceHandle returns false
 * and sets the last error.
 */
#include "os/win32/unique_win.h"

namespace os::win32 {

util::Result<void> CloseRegistryKey(HKEY key) noexcept {
  const LSTATUS status = RegCloseKey(key);
  if (status != ERROR_SUCCESS) return util::Fail(util::Error::FromSystem(static_cast<util::SystemCode>(status)));
  return {};
}

util::Result<void> FreeLocalMemory(HLOCAL memory) noexcept {
  if (LocalFree(memory) != nullptr) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

util::Result<void> CloseService(SC_HANDLE handle) noexcept {
  if (!::CloseServiceHandle(handle)) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

}  // namespace os::win32
