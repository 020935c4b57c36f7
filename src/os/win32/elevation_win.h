// The parts of the Windows elevation prompt that tests look at: the shell
// request as it is filled, and the entry point bound on first use.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <string>

#include "os/elevation.h"

namespace os::win32 {

// The SHELLEXECUTEINFOA of a request: zero-filled, then cbSize 112,
// SEE_MASK_NOCLOSEPROCESS, the verb, file, parameters and directory (the
// request's own buffers, which must outlive the record), SW_HIDE.
SHELLEXECUTEINFOA ShellRequest(const ElevationRequest& request);

// An entry point of a system library, looked up on first use and kept for
// the life of the process; concurrent first uses load the library once. The
// library is loaded from the system directory only: LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_SYSTEM32 where kernel32 has AddDllDirectory, else the
// full path from GetSystemDirectoryW with no flags. Failures stop the
// process: "Failed to load <library>: <system text>", "Failed to find
// <name> procedure in <library>: <system text>".
class LazyProc {
 public:
  LazyProc(std::wstring library, std::string name) : library_(std::move(library)), name_(std::move(name)) {}
  FARPROC Find();

 private:
  std::wstring library_;
  std::string name_;
  std::mutex mutex_;
  HMODULE module_ = nullptr;
  FARPROC proc_ = nullptr;
};

}  // namespace os::win32
