#include "os/win32/place_win.h"

#include <string_view>

#include "os/win32/dirs_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os::win32 {

std::optional<SecuredObject> SecuredObjectOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  auto security = ReadSecurity(h, path);
  if (!security) return std::nullopt;
  return SecuredObject{security->owner, std::move(security->dacl),
                       (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

std::optional<std::vector<SecuredObject>> FoldersAbove(const std::wstring& path, HANDLE onVolume) {
  static constexpr std::wstring_view kPrefix = L"\\\\?\\";
  if (!std::wstring_view(path).starts_with(kPrefix) || path.size() < kPrefix.size() + 4 ||
      path[kPrefix.size() + 1] != L':' || path[kPrefix.size() + 2] != L'\\') {
    return std::nullopt;
  }
  const std::wstring root = path.substr(kPrefix.size(), 3);  // "C:\"
  if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return std::nullopt;
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(onVolume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      (flags & FILE_PERSISTENT_ACLS) == 0) {
    return std::nullopt;
  }
  constexpr DWORD kReadSecurity = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  std::vector<SecuredObject> chain;
  // The folders from the one that holds `path` up to the root ("\\?\C:\").
  const std::size_t rootEnd = kPrefix.size() + 2;
  for (std::size_t cut = path.find_last_of(L'\\'); cut != std::wstring::npos && cut >= rootEnd;
       cut = cut == rootEnd ? std::wstring::npos : path.find_last_of(L'\\', cut - 1)) {
    const std::wstring folder = path.substr(0, cut == rootEnd ? cut + 1 : cut);
    const OwnedHandle h(CreateFileW(folder.c_str(), kReadSecurity, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    if (!h) return std::nullopt;
    auto object = SecuredObjectOf(h.get(), FromWide(folder));
    if (!object) return std::nullopt;
    chain.push_back(std::move(*object));
  }
  return chain;
}

}  // namespace os::win32
