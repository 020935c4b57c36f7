#include <windows.h>

#include <vector>

#include "os/process.h"
#include "os/win32/wide_win.h"
#include "util/cmdline.h"

namespace os {

util::Result<void> LoadLibrariesFromSystemDirectoryOnly() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return util::Fail(util::Error::FromSyscall("SetDefaultDllDirectories", GetLastError()));
  }
  return {};
}

util::Result<std::string> ExecutableFile() {
  std::vector<wchar_t> buf(1024);
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::Fail(util::Error::FromLastSystemError());
    // A cut-off path returns the buffer size itself, so n == 1024 means too small and the next try
    // has 2048.
    if (n < buf.size()) return win32::FromWide(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() + 1024);
  }
}

// The parameters go unused: the wide command line is split instead, which keeps characters that
// the ANSI code page lacks.
std::vector<std::string> CommandLineWords(int, char**) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr || *line == L'\0') return {};
  return util::SplitCommandLine(win32::FromWide(line));
}

util::Result<void> RaiseDescriptorLimit() { return {}; }

void ReturnFreedMemory() {}

void TrimFreedMemory() { (void)HeapCompact(GetProcessHeap(), 0); }

void ReserveDescriptors(std::size_t) {}

util::Result<std::string> CurrentDirectory() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return util::Fail(util::Error::FromLastSystemError());
    if (n < buf.size()) return win32::FromWide(std::wstring_view(buf.data(), n));
    // For a buffer that is too small, n counts the terminator: a 300-character path gives 301, and
    // the next call returns 300, which fits.
    buf.resize(n);
  }
}

util::Result<std::string> SystemDirectory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return util::Fail(util::Error::FromSyscall("GetSystemDirectoryW", GetLastError()));
  return win32::FromWide(std::wstring_view(buf, n));
}

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::uint32_t ProcessStatusOf(std::uint32_t code) { return code; }

}  // namespace os
