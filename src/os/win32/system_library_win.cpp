/*
 * Loads system libraries from the system directory and resolves their entry points on demand.
 * LazyProc::Find does both steps under its mutex and keeps the results, so later calls return the
 * stored pointer; the module is never freed, which keeps that pointer valid.
 */
#include "os/win32/system_library_win.h"

#include <vector>

#include "os/win32/wide_win.h"
#include "util/fault.h"

namespace os::win32 {

HMODULE LoadSystemLibrary(const std::wstring& library) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 != nullptr && GetProcAddress(kernel32, "AddDllDirectory") != nullptr) {
    return LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  std::vector<wchar_t> dir(MAX_PATH + 1);
  UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // On success n excludes the terminator; when the buffer is too small, n is the size needed
  // including it. So n equal to the size already means "too small".
  if (n >= dir.size()) {
    dir.resize(n);
    n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0 || n >= dir.size()) return nullptr;
  const std::wstring path = std::wstring(dir.data(), n) + L"\\" + library;
  return LoadLibraryExW(path.c_str(), nullptr, 0);
}

FARPROC LazyProc::Find() {
  const std::lock_guard lock(mutex_);
  if (proc_ != nullptr) return proc_;
  if (module_ == nullptr) {
    module_ = LoadSystemLibrary(library_);
    if (module_ == nullptr) {
      util::Stop("Failed to load " + FromWide(library_) + ": " + util::Error::FromLastSystemError().Message());
    }
  }
  proc_ = GetProcAddress(module_, name_.c_str());
  if (proc_ == nullptr) {
    util::Stop("Failed to find " + name_ + " procedure in " + FromWide(library_) + ": " +
               util::Error::FromLastSystemError().Message());
  }
  return proc_;
}

}  // namespace os::win32
