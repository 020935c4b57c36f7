// The deletions at the next restart that MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT registered: taken back for a folder that is
// made anew before the restart.
#include <windows.h>

#include <string>
#include <vector>

#include "os/fs.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPending[] = L"PendingFileRenameOperations";

std::wstring Lower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// `source` as the system keeps it ("\??\C:\x", sometimes with a leading
// "!" for a replacement), is `folder` or lies under it.
bool Under(std::wstring source, const std::wstring& folder) {
  if (source.starts_with(L"!")) source.erase(0, 1);
  if (source.starts_with(L"\\??\\")) source.erase(0, 4);
  source = Lower(std::move(source));
  return source == folder || (source.size() > folder.size() && source.starts_with(folder) &&
                              (source[folder.size()] == L'\\' || folder.ends_with(L'\\')));
}

}  // namespace

util::Result<void> CancelRemovalAtRestart(const std::string& path) {
  const std::string context = "cancel the removal of " + path + " at restart";
  std::wstring folder = Lower(TRY_CTX(context, win32::ToWide(path)));
  while (folder.size() > 3 && (folder.ends_with(L'\\') || folder.ends_with(L'/'))) folder.pop_back();
  win32::UniqueHKey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
  if (status != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall(context, status));
  DWORD type = 0;
  DWORD size = 0;
  status = RegQueryValueExW(key.get(), kPending, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall(context, status));
  if (type != REG_MULTI_SZ) return {};
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
  status = RegQueryValueExW(key.get(), kPending, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
  if (status != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall(context, status));

  // Pairs of strings, a source and its target (empty: a deletion); an empty
  // target makes this no plain list, so it is split by count, not by the
  // first empty string.
  const std::size_t count = size / sizeof(wchar_t);
  std::vector<std::wstring> strings(1);
  for (std::size_t i = 0; i < count; ++i) {
    if (data[i] == L'\0') {
      strings.emplace_back();
    } else {
      strings.back() += data[i];
    }
  }
  std::wstring kept;
  bool dropped = false;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    const std::wstring& source = strings[i];
    const std::wstring& target = strings[i + 1];
    if (source.empty()) break;
    if (target.empty() && Under(source, folder)) {
      dropped = true;
      continue;
    }
    kept += source + L'\0' + target + L'\0';
  }
  if (!dropped) return {};
  if (kept.empty()) {
    status = RegDeleteValueW(key.get(), kPending);
  } else {
    kept += L'\0';
    status = RegSetValueExW(key.get(), kPending, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                            static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
  }
  if (status != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall(context, status));
  return {};
}

}  // namespace os
