#include <windows.h>
#include <winternl.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "os/stream.h"
#include "os/tempfiles.h"
#include "os/win32/dirs_win.h"
#include "os/win32/token_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// The string SID of the user of the process's token.
util::Result<std::wstring> CurrentUserSid() {
  return TRY(win32::ProcessUser(GetCurrentProcess(), false)).sid;
}

void RemoveTreeW(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    DeleteFileW(path.c_str());
    return;
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (const std::wstring& name : win32::EntryNames(path).value_or(std::vector<std::wstring>{})) {
      RemoveTreeW(path + L"\\" + name);
    }
  }
  // A directory link (junction, symbolic link) goes itself, its target stays.
  RemoveDirectoryW(path.c_str());
}

}  // namespace

util::Result<std::string> UserTempDirectory() {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  while (true) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return util::Fail(util::Error::FromSyscall("GetTempPathW", GetLastError()));
    if (n < buf.size()) {
      std::wstring_view dir(buf.data(), n);
      const bool driveRoot = dir.size() == 3 && dir[1] == L':';
      if (!driveRoot && dir.size() > 1 && dir.back() == L'\\') dir.remove_suffix(1);
      return win32::FromWide(dir);
    }
    buf.resize(n + 1);
  }
}

util::Result<bool> CreatePrivateDirectory(const std::string& path) {
  const std::wstring wide = TRY_CTX("mkdir " + path, win32::ToWide(path));
  const std::wstring user = TRY_CTX("mkdir " + path, CurrentUserSid());
  // Protected (nothing inherited from the parent); the user, SYSTEM and
  // Administrators full control, inherited by files and directories inside.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("mkdir", path, GetLastError()));
  }
  const win32::UniqueLocal held(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (CreateDirectoryW(wide.c_str(), &sa)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  return util::Fail(util::Error::FromSyscall("mkdir", path, error));
}

void RemoveTree(const std::string& path) {
  if (auto wide = win32::ToWide(path)) RemoveTreeW(*wide);
}


util::Result<void> WriteWholeFile(const std::string& path, std::string_view data, unsigned perm) {
  const std::wstring wide = TRY_CTX("open " + path, win32::ToWide(path));
  const DWORD attrs = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  win32::UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attrs, nullptr));
  if (!file) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &n, nullptr)) {
      return util::Fail(util::Error::FromSyscall("write", path, GetLastError()));
    }
    data.remove_prefix(n);
  }
  if (auto closed = file.Close(); !closed) return util::WrapFail("close " + path, std::move(closed).error());
  return {};
}


util::Result<ExchangeDirectory> ExchangeDirectory::Open(const std::string& path) {
  // Every component from the drive root down, each held open without
  // shared deletion so that none can be replaced by a link afterwards.
  // "C:\a\b": "C:\", "C:\a", "C:\a\b".
  const std::size_t rootEnd = path.find_first_of("\\/");
  if (rootEnd == std::string::npos) return util::Fail("unsafe directory " + path + ": not an absolute path");
  std::vector<std::string> steps{path.substr(0, rootEnd + 1)};
  for (std::size_t at = rootEnd + 1; at < path.size();) {
    const std::size_t end = std::min(path.find_first_of("\\/", at), path.size());
    if (end > at) steps.push_back(path.substr(0, end));
    at = end + 1;
  }
  std::vector<OwnedHandle> handles;
  for (const std::string& step : steps) {
    handles.push_back(TRY(win32::OpenDirectoryNoReparse(step, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE)));
  }
  return ExchangeDirectory(HeldDirectory(path, std::move(handles)));
}

std::string ExchangeDirectory::PathOf(std::string_view name) const { return dir_.EntryPath(name); }

util::Result<OwnedHandle> ExchangeDirectory::OpenEntryForReading(const std::string& path, std::string_view name) const {
  // Relative to the held directory, the entry itself (never a link's
  // target): whatever the user makes of the directory's path meanwhile (a
  // junction in place of an emptied folder), only this folder's own entry
  // is read, and it is a file on this disk, never a pipe.
  OwnedHandle file = TRY(win32::OpenEntry(dir_.Native(), name, path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return util::Fail("open " + path + ": not a regular file");
  }
  return file;
}

util::Result<void> ExchangeDirectory::WriteFile(std::string_view name, std::string_view data, unsigned perm) const {
  const std::string path = PathOf(name);
  const std::wstring wide = TRY_CTX("open " + path, win32::ToWide(name));
  // Whatever stands there goes (a link itself, never its target), deleted
  // through a handle of the entry opened relative to the held directory,
  // and the file is made new there: no link of any kind is written or
  // deleted through, whatever the directory's path leads to by now.
  OwnedHandle old;
  // Not a directory (one refuses with "access denied", as a file cannot
  // replace it).
  const NTSTATUS found = win32::OpenRelative(dir_.Native(), wide, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                             FILE_NON_DIRECTORY_FILE, nullptr, old);
  if (found >= 0) {
    TRY(win32::DeleteOpenEntry(old.get(), "open", path));
    old.reset();
  } else if (!win32::NotFound(found)) {
    return util::Fail(util::Error::FromSyscall("open", path, RtlNtStatusToDosError(found)));
  }
  const ULONG attrs = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  OwnedHandle file;
  const NTSTATUS status = win32::OpenRelative(dir_.Native(), wide, GENERIC_WRITE, FILE_SHARE_READ, FILE_CREATE,
                                              FILE_NON_DIRECTORY_FILE, nullptr, file, attrs);
  if (status < 0) return util::Fail(util::Error::FromSyscall("open", path, RtlNtStatusToDosError(status)));
  TRY_CTX("write " + path, WriteHandle(file.get(), data.data(), data.size()));
  if (auto closed = file.Close(); !closed) return util::WrapFail("close " + path, std::move(closed).error());
  return {};
}

}  // namespace os
