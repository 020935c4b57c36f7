#include "os/path_defaults.h"

#include <windows.h>

#include "os/win32/system_library_win.h"
#include "os/win32/wide_win.h"

namespace os {

const PathDefaults& NativePathDefaults() {
  static const PathDefaults d{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run", "tolvane-runas.exe", true, true};
  return d;
}

namespace {

// {905e63b6-c1bf-494e-b29c-65b732d3d21a}. MinGW's knownfolders.h only
// declares FOLDERID_ProgramFiles; its definition is in libuuid, which the
// program does not link.
constexpr GUID kProgramFilesFolder = {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};

}  // namespace

std::optional<std::string> SystemProgramFilesFolder() {
  // The shell and COM's allocator, which only `install` and `uninstall`
  // need: not loaded at every start.
  static win32::LazyProc knownFolderPath(L"shell32.dll", "SHGetKnownFolderPath");
  static win32::LazyProc taskMemFree(L"ole32.dll", "CoTaskMemFree");
  using KnownFolderPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using TaskMemFree = void(WINAPI*)(void*);
  PWSTR path = nullptr;
  const HRESULT result = knownFolderPath.As<KnownFolderPath>()(kProgramFilesFolder, 0, nullptr, &path);
  std::optional<std::string> folder;
  if (SUCCEEDED(result) && path != nullptr && *path != L'\0') folder = win32::FromWide(path);
  // The buffer is the caller's to free whether the call succeeded or not.
  taskMemFree.As<TaskMemFree>()(path);
  return folder;
}

std::optional<std::string> SystemWindowsFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return std::nullopt;
    if (n < folder.size()) {
      folder.resize(n);
      return win32::FromWide(folder);
    }
    folder.resize(n);  // the size it needs, its NUL included
  }
}

}  // namespace os
