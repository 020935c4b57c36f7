// System libraries loaded when first needed rather than imported: what only
// some commands use (the elevation prompt's shell, the signature check's
// crypto) is not loaded at every start.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

namespace os::win32 {

// A library of the system directory, loaded from there only:
// LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32 where kernel32 has
// AddDllDirectory, else the full path from GetSystemDirectoryW with no
// flags. nullptr on failure, with the thread's last error set.
HMODULE LoadSystemLibrary(const std::wstring& library);

// An entry point as the function type it has. FARPROC stands for any entry
// point; it is cast back through a plain function pointer.
template <typename Fn>
Fn EntryPoint(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// An entry point of a system library, looked up on first use and kept for
// the life of the process; concurrent first uses load the library once, with
// LoadSystemLibrary. Failures stop the process: "Failed to load <library>:
// <system text>", "Failed to find <name> procedure in <library>: <system
// text>".
class LazyProc {
 public:
  LazyProc(std::wstring library, std::string name) : library_(std::move(library)), name_(std::move(name)) {}
  FARPROC Find();
  // Find, as the function type `Fn`.
  template <typename Fn>
  Fn As() {
    return EntryPoint<Fn>(Find());
  }

 private:
  std::wstring library_;
  std::string name_;
  std::mutex mutex_;
  HMODULE module_ = nullptr;
  FARPROC proc_ = nullptr;
};

}  // namespace os::win32
