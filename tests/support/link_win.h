// Directory links for the Windows tests: a way from a folder of the
// service's into a folder of a user's.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cwchar>
#include <filesystem>
#include <string>

#include "os/handle.h"

namespace testing_support {

// A mount point (junction) reparse buffer, as FSCTL_SET_REPARSE_POINT takes
// it (the layout of REPARSE_DATA_BUFFER's MountPointReparseBuffer).
struct MountPoint {
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD dataLength = 0;
  WORD reserved = 0;
  WORD substituteOffset = 0, substituteLength = 0, printOffset = 0, printLength = 0;
  wchar_t names[1024] = {};
};

// Makes the empty directory `dir` a junction to `target`; false when this
// system cannot.
inline bool MakeJunction(const std::filesystem::path& dir, const std::filesystem::path& target) {
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  MountPoint mp;
  std::wmemcpy(mp.names, substitute.c_str(), substitute.size() + 1);
  std::wmemcpy(mp.names + substitute.size() + 1, print.c_str(), print.size() + 1);
  mp.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  mp.printOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  mp.printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
  mp.dataLength = static_cast<WORD>(8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  os::OwnedHandle h(CreateFileW(dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  DWORD bytes = 0;
  return h && DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, &mp, 8 + mp.dataLength, nullptr, 0, &bytes, nullptr);
}

// Makes `link`, where nothing stands, a way into the folder `target`: a
// directory symbolic link, else a junction; false when neither can be made.
inline bool MakeDirectoryLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return true;
  }
  return CreateDirectoryW(link.c_str(), nullptr) && MakeJunction(link, target);
}

}  // namespace testing_support
