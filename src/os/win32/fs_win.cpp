#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "os/fs.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// Owner Administrators. SYSTEM and Administrators: full control, inherited
// by everything below. Everyone: traverse and read on this directory and its
// subdirectories (0x1200a9), read and write on files created below it
// (0x12019f; connecting to a socket file is a write), nothing else.
constexpr wchar_t kProtectedDirectorySddl[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x1200a9;;;WD)(A;OIIO;0x12019f;;;WD)";

util::Error Sys(const std::string& op, const std::string& path, DWORD code) {
  return util::Error::Wrap(op + " " + path, util::Error::FromSystem(code));
}

}  // namespace

util::Result<void> EnsureProtectedDirectory(const std::string& path) {
  const std::wstring wide = TRY_CTX("mkdir " + path, win32::ToWide(path));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedDirectorySddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return util::Fail(Sys("mkdir", path, GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL created = CreateDirectoryW(wide.c_str(), &sa);
  DWORD error = created ? ERROR_SUCCESS : GetLastError();
  if (created) {
    // Set again explicitly: a file system that dropped the descriptor given
    // at creation gets it now, and the check below reads the result.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    error = SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                      PROTECTED_DACL_SECURITY_INFORMATION,
                                  owner, nullptr, dacl, nullptr);
  }
  LocalFree(sd);
  if (created && error != ERROR_SUCCESS) return util::Fail(Sys("set security of", path, error));
  if (!created && error != ERROR_ALREADY_EXISTS) return util::Fail(Sys("mkdir", path, error));

  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return util::Fail(Sys("stat", path, GetLastError()));
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return util::Fail("unsafe directory " + path + ": it is a link (reparse point)");
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return util::Fail("mkdir " + path + ": not a directory");

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR info = nullptr;
  const DWORD e = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                        nullptr, nullptr, &info);
  if (e != ERROR_SUCCESS) return util::Fail(Sys("read owner of", path, e));
  const bool trusted =
      owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(info);
  if (!trusted) return util::Fail("unsafe directory " + path + ": not owned by SYSTEM or Administrators");
  return {};
}

util::Result<std::string> DescribeAccess(const std::string& path) {
  const std::wstring wide = TRY(win32::ToWide(path));
  PSECURITY_DESCRIPTOR info = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD e =
      GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &info);
  if (e != ERROR_SUCCESS) return util::Fail(Sys("read security of", path, e));
  LPWSTR text = nullptr;
  const BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(info, SDDL_REVISION_1, what, &text, nullptr);
  const DWORD convertError = ok ? ERROR_SUCCESS : GetLastError();
  LocalFree(info);
  if (!ok) return util::Fail(Sys("read security of", path, convertError));
  std::string result = win32::FromWide(text);
  LocalFree(text);
  return result;
}

}  // namespace os

namespace os {

util::Result<void> MakeDirectories(const std::string& path) {
  const std::wstring wide = TRY_CTX("mkdir " + path, win32::ToWide(path));
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return util::Fail("mkdir " + path + ": not a directory");
  }
  const auto sep = path.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':' && path.substr(0, sep).find_first_not_of("\\/") != std::string::npos) {
    TRY(MakeDirectories(path.substr(0, sep)));
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return util::Fail(Sys("mkdir", path, e));
  }
  return {};
}

}  // namespace os

namespace os {
namespace {

bool Missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

util::Result<void> RemoveAllW(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (Missing(e)) return {};
    return util::Fail(Sys("remove", win32::FromWide(path), e));
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (!DeleteFileW(path.c_str())) {
      const DWORD e = GetLastError();
      if (!Missing(e)) return util::Fail(Sys("remove", win32::FromWide(path), e));
    }
    return {};
  }
  // A directory link (junction, symbolic link) goes itself; its target stays.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find =
        FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) return util::Fail(Sys("remove", win32::FromWide(path), e));
    } else {
      do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    for (const std::wstring& name : names) TRY(RemoveAllW(path + L"\\" + name));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!RemoveDirectoryW(path.c_str())) {
    const DWORD e = GetLastError();
    if (!Missing(e)) return util::Fail(Sys("remove", win32::FromWide(path), e));
  }
  return {};
}

}  // namespace

util::Result<void> RemoveAll(const std::string& path) {
  const std::wstring wide = TRY_CTX("remove " + path, win32::ToWide(path));
  return RemoveAllW(wide);
}

}  // namespace os
