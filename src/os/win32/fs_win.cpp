#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/win32/dirs_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// Owner Administrators. SYSTEM and Administrators: full control, inherited
// by everything below. Everyone: traverse and read on this directory and its
// subdirectories (0x1200a9), and on files created below it what connecting
// to a socket file needs (0x12008f: read and write data, append, read
// attributes and extended attributes, READ_CONTROL, SYNCHRONIZE), nothing
// else: no attribute change (a read-only socket file would outlive the
// next start), no deletion, no DACL or owner change.
constexpr wchar_t kProtectedDirectorySddl[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x1200a9;;;WD)(A;OIIO;0x12008f;;;WD)";

// NT SERVICE\TrustedInstaller, which has no WELL_KNOWN_SID_TYPE.
constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// A failed conversion answers false, so the SID then counts as Other in trusteeOf and gains no
// standing from the error.
bool isTrustedInstaller(PSID sid) {
  PSID known = nullptr;
  if (!ConvertStringSidToSidW(kTrustedInstallerSid, &known)) return false;
  const win32::UniqueLocal held(known);
  return EqualSid(sid, known) != FALSE;
}

// Reduces a SID to the few identities the judgement tells apart. A missing owner and every SID not
// matched here become Other.
Trustee trusteeOf(PSID sid) {
  if (sid == nullptr) return Trustee::Other;
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return Trustee::System;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return Trustee::Administrators;
  if (IsWellKnownSid(sid, WinCreatorOwnerSid)) return Trustee::CreatorOwner;
  if (isTrustedInstaller(sid)) return Trustee::TrustedInstaller;
  return Trustee::Other;
}

// The DACL as the judgement takes it. Entry types other than plain and
// callback allow and deny entries count as granting someone else
// everything.
std::vector<AccessEntry> entriesOf(PACL acl) {
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry e;
    // An inherit-only entry grants nothing on the directory itself, only on what is created below
    // it, so the flags travel with the mask for the judgement to weigh.
    e.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    e.objectInherit = (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
    e.containerInherit = (header->AceFlags & CONTAINER_INHERIT_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
        // The four share the layout of ACCESS_ALLOWED_ACE up to the SID.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        // Deny entries are kept too, with allow false, and stay in DACL order.
        e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        e.mask = ace->Mask;
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        e.trustee = trusteeOf(sid);
        break;
      }
      default:
        e.allow = true;
        e.mask = 0xFFFFFFFF;
        e.trustee = Trustee::Other;
    }
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

namespace win32 {

util::Result<std::vector<std::wstring>> EntryNames(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  const HANDLE find =
      FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // The root of an empty drive has no "." or ".." entry, so the search can find nothing there;
    // that is an empty list, not an error.
    if (e == ERROR_FILE_NOT_FOUND) return names;
    return util::Fail(util::Error::FromSystem(e));
  }
  // FindFirstFileExW has already filled `entry` with the first result, so it is used before the
  // next one is fetched.
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}


util::Result<Security> ReadSecurity(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd);
  if (e != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall("read security of", path, e));
  // `owner` and `dacl` point into this one allocation, so both must be turned into plain values
  // before `held` frees it on return.
  win32::UniqueLocal held(sd);
  Security security{trusteeOf(owner), std::nullopt};
  // A null DACL grants everyone everything, while a DACL without entries grants nobody anything.
  // The first stays nullopt and the second becomes an empty vector, so the judgement can tell them
  // apart.
  if (dacl != nullptr) security.dacl = entriesOf(dacl);
  return security;
}

util::Result<DirectoryVerdict> JudgeOpenDirectory(HANDLE h, const std::string& path) {
  const Security security = TRY(ReadSecurity(h, path));
  return JudgeDirectory(security.owner, security.dacl);
}

}  // namespace win32

namespace win32 {

util::Result<void> SetSecurity(HANDLE h, const std::string& path, const wchar_t* sddl, bool owner) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("set security of", path, GetLastError()));
  }
  win32::UniqueLocal held(sd);
  PSID ownerSid = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  // Both calls return pointers into `sd`, which `held` keeps allocated until SetSecurityInfo has
  // used them.
  GetSecurityDescriptorOwner(sd, &ownerSid, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // The protected flag cuts the object off from its parent's inheritable entries; without it those
  // would be merged into the DACL set here.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner) what |= OWNER_SECURITY_INFORMATION;
  const DWORD e = SetSecurityInfo(h, SE_FILE_OBJECT, what, owner ? ownerSid : nullptr, nullptr, dacl, nullptr);
  if (e != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall("set security of", path, e));
  return {};
}

util::Result<bool> MakeDirectoryWith(const std::string& path, const wchar_t* sddl) {
  const std::wstring wide = TRY_CTX("mkdir " + path, win32::ToWide(path));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("mkdir", path, GetLastError()));
  }
  win32::UniqueLocal held(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (CreateDirectoryW(wide.c_str(), &sa)) return true;
  const DWORD e = GetLastError();
  // This code says only that the name is taken, possibly by a file, and the descriptor was not
  // applied. A caller that gets false still has to open and judge what is there.
  if (e != ERROR_ALREADY_EXISTS) return util::Fail(util::Error::FromSyscall("mkdir", path, e));
  return false;
}

}  // namespace win32

namespace win32 {

util::Result<OwnedHandle> OpenDirectoryNoReparse(const std::string& path, DWORD access) {
  const std::wstring wide = TRY_CTX("open " + path, win32::ToWide(path));
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The checks below read
  // attributes from this handle rather than from the path, so they concern the very object that is
  // returned.
  OwnedHandle owned(CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!owned) return util::Fail(util::Error::FromSyscall("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(owned.get(), &info)) return util::Fail(util::Error::FromSyscall("stat", path, GetLastError()));
  // This test comes before the directory test because a junction carries both attributes and would
  // pass as a directory.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return util::Fail("unsafe directory " + path + ": it is a link (reparse point)");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return util::Fail("mkdir " + path + ": not a directory");
  return owned;
}

UNICODE_STRING CountedName(const std::wstring& name) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  // Length counts bytes, not characters: "abc" gives 6. 32,767 characters give 65,534, which still
  // fits a USHORT, while 32,768 would give 65,536 and wrap to 0.
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  return text;
}

// SYNCHRONIZE is added to the caller's access because NtCreateFile demands it for synchronous I/O.
// `out` is assigned only when the status is not negative, so on failure it keeps what the caller
// had in it.
NTSTATUS OpenRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, PSECURITY_DESCRIPTOR sd, OwnedHandle& out, ULONG attributes) {
  UNICODE_STRING text = CountedName(name);
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                   nullptr, 0);
  if (status >= 0) out = OwnedHandle(h);
  return status;
}

// Comparing after the translation to Win32 codes covers the several NT statuses that map to these
// two, such as a missing name and a missing directory on the way to it.
bool NotFound(NTSTATUS status) {
  const DWORD e = RtlNtStatusToDosError(status);
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// `name` alone decides what is opened; `path` serves the error text. No option asks for a file or
// a directory, so either kind opens.
util::Result<OwnedHandle> OpenEntry(HANDLE dir, std::string_view name, const std::string& path, ACCESS_MASK access,
                                    ULONG share) {
  const std::wstring wide = TRY_CTX("open " + path, win32::ToWide(name));
  OwnedHandle entry;
  const NTSTATUS status = OpenRelative(dir, wide, access, share, FILE_OPEN, 0, nullptr, entry);
  if (status < 0) return util::Fail(util::Error::FromSyscall("open", path, RtlNtStatusToDosError(status)));
  return entry;
}

util::Result<void> DeleteOpenEntry(HANDLE entry, std::string_view op, const std::string& path) {
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // In FILE_BASIC_INFO a value of 0 means "leave the attributes alone". A file whose only
    // attribute was read-only (1) comes to 0 here, so it must be given FILE_ATTRIBUTE_NORMAL or it
    // would stay read-only.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
  }
  // This only marks the entry for deletion; the name goes away once the handles to it are closed,
  // so `entry` still has to be closed by its owner.
  FILE_DISPOSITION_INFORMATION disposition{TRUE};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(entry, &io, &disposition, sizeof disposition, FileDispositionInformation);
  if (status < 0) return util::Fail(util::Error::FromSyscall(op, path, RtlNtStatusToDosError(status)));
  return {};
}

// Tries up to 100 random names. `error` starts as ERROR_ALREADY_EXISTS so that the loop is
// entered, and any other failure ends it, since a different name would not help. For "C:\a\b"
// `parent` is "C:\a\", separator included, so the new name can be appended directly.
util::Result<std::string> MoveAsideOpenEntry(HANDLE entry, HANDLE dir, std::string_view name,
                                             const std::string& path) {
  constexpr int kNames = 100;
  std::random_device random;
  const std::size_t cut = path.find_last_of("\\/");
  const std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < kNames && error == ERROR_ALREADY_EXISTS; ++attempt) {
    const std::string aside = MovedAsideName(name, static_cast<std::uint32_t>(random()));
    const std::wstring wide = TRY_CTX("move aside " + path, win32::ToWide(aside));
    // NtSetInformationFile itself: the Win32 wrapper of some versions
    // takes the name as a path of the current directory.
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + (wide.size() + 1) * sizeof(wchar_t));
    // The buffer has room for the name and its NUL behind the fixed part, but FileNameLength below
    // counts the name's bytes without the NUL.
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = dir;
    info->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(entry, &io, info, static_cast<ULONG>(buffer.size()),
                                                 FileRenameInformation);
    if (status >= 0) return parent + aside;
    error = RtlNtStatusToDosError(status);
  }
  if (error == ERROR_ALREADY_EXISTS) {
    return util::Fail("move aside " + path + ": " + std::to_string(kNames) + " names tried, all taken");
  }
  return util::Fail(util::Error::FromSyscall("move aside", path, error));
}

}  // namespace win32

namespace {

// READ_CONTROL lets the owner and DACL be read, and FILE_READ_ATTRIBUTES the attributes and file
// index that inspect and sameOpenFile need.
constexpr DWORD kJudgeAccess = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kRepairAccess = kJudgeAccess | WRITE_DAC | WRITE_OWNER;

// Enables a privilege of the process token when the token holds it.
void enablePrivilege(const wchar_t* name) {
  // Best effort: a token without the privilege is left as it is, and the lack shows later as a
  // failed open or security change.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  OwnedHandle held(token);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  }
}

}  // namespace

// Joins text only; nothing is opened or checked here.
std::string HeldDirectory::EntryPath(std::string_view name) const { return path_ + "\\" + std::string(name); }

namespace {

// How often one entry may be found someone else's again right after it was
// moved aside.
constexpr int kChainAttempts = 16;

// A chain entry is looked at through a handle that shares deletion (so that
// it can be renamed through a second one, and so that it does not conflict
// with a server that holds it already), then held through one that does not
// share it, so that nobody can rename or remove it while it is held.
constexpr ULONG kLookShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Volume serial number and file index together identify a file. The comparison holds because both
// handles are open, so neither index can pass to another file meanwhile. If either query fails the
// answer is false, which reopen treats as a changed name.
bool sameOpenFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

// A second handle of the entry `wide` in `parent` that `look` has open;
// empty when the name now names something else.
util::Result<std::optional<OwnedHandle>> reopen(HANDLE parent, const std::wstring& wide, HANDLE look,
                                                const std::string& path, DWORD access, ULONG share,
                                                DWORD* error = nullptr) {
  // The name is looked up a second time, so it may by now lead elsewhere; the comparison with
  // `look` settles that. `error` is written only when the open fails for a reason other than a
  // missing name, so callers set it to 0 first.
  OwnedHandle again;
  const NTSTATUS status = win32::OpenRelative(parent, wide, access, share, FILE_OPEN, 0, nullptr, again);
  if (status < 0) {
    if (win32::NotFound(status)) return std::optional<OwnedHandle>();
    if (error != nullptr) *error = RtlNtStatusToDosError(status);
    return util::Fail(util::Error::FromSyscall("open", path, RtlNtStatusToDosError(status)));
  }
  if (!sameOpenFile(again.get(), look)) return std::optional<OwnedHandle>();
  return std::optional<OwnedHandle>(std::move(again));
}

// The link test comes first, as a junction is also marked as a directory. Verdict Refuse means the
// owner is not trusted, and only Safe means the access is as built; a verdict in between gives a
// trusted owner with access to be reset.
util::Result<ChainEntry> inspect(HANDLE h, const std::string& path, DirectoryVerdict& verdict) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return util::Fail(util::Error::FromSyscall("stat", path, GetLastError()));
  ChainEntry e;
  e.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ChainEntry::Kind::Link
           : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? ChainEntry::Kind::Directory
                                                                  : ChainEntry::Kind::Other;
  verdict = TRY(win32::JudgeOpenDirectory(h, path));
  e.trustedOwner = verdict != DirectoryVerdict::Refuse;
  e.accessAsBuilt = verdict == DirectoryVerdict::Safe;
  return e;
}

// One directory of the chain inside `parent`: created with `sd` (which
// `sddl` describes), or the entry there kept, reset, or moved aside and
// created again; held with `holdAccess` beyond what the judgement needs.
util::Result<OwnedHandle> ensureEntry(HANDLE parent, const std::string& path, PSECURITY_DESCRIPTOR sd,
                                      const wchar_t* sddl, DWORD holdAccess, std::vector<MovedAside>& moved) {
  const std::size_t cut = path.find_last_of("\\/");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::wstring wide = TRY_CTX("mkdir " + path, win32::ToWide(name));
  for (int attempt = 0; attempt < kChainAttempts; ++attempt) {
    OwnedHandle look;
    NTSTATUS status =
        win32::OpenRelative(parent, wide, kRepairAccess, kHoldShare, FILE_CREATE, FILE_DIRECTORY_FILE, sd, look);
    // Made now, with the DACL given: nothing to judge.
    if (status >= 0) return look;
    if (RtlNtStatusToDosError(status) != ERROR_ALREADY_EXISTS) {
      return util::Fail(util::Error::FromSyscall("mkdir", path, RtlNtStatusToDosError(status)));
    }
    status = win32::OpenRelative(parent, wide, kRepairAccess, kLookShare, FILE_OPEN, 0, nullptr, look);
    if (win32::NotFound(status)) continue;
    if (status < 0) return util::Fail(util::Error::FromSyscall("open", path, RtlNtStatusToDosError(status)));
    DirectoryVerdict verdict{};
    const ChainEntry entry = TRY(inspect(look.get(), path, verdict));
    ChainAction action = JudgeChainEntry(entry);
    if (action == ChainAction::Make) continue;
    if (action == ChainAction::ResetAccess) TRY(win32::SetSecurity(look.get(), path, sddl, false));
    if (action == ChainAction::Keep || action == ChainAction::ResetAccess) {
      DWORD error = 0;
      auto held = reopen(parent, wide, look.get(), path, kJudgeAccess | holdAccess, kHoldShare, &error);
      // Someone holds it with the right to rename it (granted by the loose
      // DACL just replaced): it goes aside instead.
      if (!held && error == ERROR_SHARING_VIOLATION && action == ChainAction::ResetAccess) {
        action = ChainAction::MoveAside;
      } else {
        std::optional<OwnedHandle> h = TRY(std::move(held));
        if (!h) continue;
        if (TRY(win32::JudgeOpenDirectory(h->get(), path)) != DirectoryVerdict::Safe) {
          return util::Fail("unsafe directory " + path + ": others may change it");
        }
        return std::move(*h);
      }
    }
    std::optional<OwnedHandle> mover = TRY(reopen(parent, wide, look.get(), path, DELETE | SYNCHRONIZE, kLookShare));
    if (!mover) continue;
    std::string to = TRY(win32::MoveAsideOpenEntry(mover->get(), parent, name, path));
    moved.push_back({path, std::move(to),
                     MovedAsideReason(entry, "not owned by SYSTEM or Administrators", "it is a link (reparse point)")});
  }
  return util::Fail("unsafe directory " + path + ": someone else's again each time it was moved aside");
}

}  // namespace

namespace win32 {

util::Result<OwnedHandle> EnsureChainEntry(HANDLE parent, const std::string& path, const wchar_t* sddl, DWORD access,
                                           std::vector<MovedAside>& moved) {
  enablePrivilege(L"SeBackupPrivilege");
  enablePrivilege(L"SeRestorePrivilege");
  enablePrivilege(L"SeTakeOwnershipPrivilege");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("mkdir", path, GetLastError()));
  }
  const win32::UniqueLocal heldSd(sd);
  return ensureEntry(parent, path, sd, sddl, access, moved);
}

}  // namespace win32

util::Result<ProtectedChain> EnsureProtectedChain(const std::string& root, const std::vector<std::string>& chain) {
  // The root is the administrator's choice: only made when missing, and
  // never moved.
  TRY(MakeDirectories(root));
  // Another user's entries are opened, reset and renamed with the rights
  // of backup and restore that administrators and SYSTEM hold.
  enablePrivilege(L"SeBackupPrivilege");
  enablePrivilege(L"SeRestorePrivilege");
  enablePrivilege(L"SeTakeOwnershipPrivilege");
  const std::wstring wideRoot = TRY_CTX("open " + root, win32::ToWide(root));
  OwnedHandle parent(CreateFileW(wideRoot.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent) return util::Fail(util::Error::FromSyscall("open", root, GetLastError()));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedDirectorySddl, SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("mkdir", root, GetLastError()));
  }
  const win32::UniqueLocal heldSd(sd);
  ProtectedChain result;
  std::vector<OwnedHandle> handles;
  HANDLE at = parent.get();
  for (const std::string& path : chain) {
    handles.push_back(TRY(ensureEntry(at, path, sd, kProtectedDirectorySddl, 0, result.movedAside)));
    at = handles.back().get();
  }
  result.directory = HeldDirectory(chain.empty() ? root : chain.back(), std::move(handles));
  return result;
}

util::Result<std::string> DescribeAccess(const std::string& path) {
  const std::wstring wide = TRY(win32::ToWide(path));
  PSECURITY_DESCRIPTOR info = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD e =
      GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &info);
  if (e != ERROR_SUCCESS) return util::Fail(util::Error::FromSyscall("read security of", path, e));
  const win32::UniqueLocal heldInfo(info);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(info, SDDL_REVISION_1, what, &text, nullptr)) {
    return util::Fail(util::Error::FromSyscall("read security of", path, GetLastError()));
  }
  const win32::UniqueLocal heldText(text);
  return win32::FromWide(text);
}

}  // namespace os

namespace os {

util::Result<void> MakeProgramDirectory(const std::string& path) { return MakeDirectories(path); }

util::Result<void> MakeDirectories(const std::string& path) {
  const std::wstring wide = TRY_CTX("mkdir " + path, win32::ToWide(path));
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return util::Fail("mkdir " + path + ": not a directory");
  }
  const auto sep = path.find_last_of("\\/");
  // Recursion stops at a drive root or at a path start made of separators only. For "C:\a\b" the
  // parent "C:\a" is made first; its own separator follows the colon, so "C:" is never attempted.
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':' && path.substr(0, sep).find_first_not_of("\\/") != std::string::npos) {
    TRY(MakeDirectories(path.substr(0, sep)));
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD e = GetLastError();
    // Another process may have made the directory since the attribute check, so this counts as
    // success.
    if (e != ERROR_ALREADY_EXISTS) return util::Fail(util::Error::FromSyscall("mkdir", path, e));
  }
  return {};
}

}  // namespace os

namespace os {
namespace {

bool Missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Works depth first and stops at the first failure, leaving what was already deleted gone. An
// entry that is missing, or disappears on the way, counts as removed.
util::Result<void> RemoveAllW(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (Missing(e)) return {};
    return util::Fail(util::Error::FromSyscall("remove", win32::FromWide(path), e));
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // DeleteFileW refuses a read-only file. The result is not checked, since a failure here shows
    // in the deletion.
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (!DeleteFileW(path.c_str())) {
      const DWORD e = GetLastError();
      if (!Missing(e)) return util::Fail(util::Error::FromSyscall("remove", win32::FromWide(path), e));
    }
    return {};
  }
  // A directory link (junction, symbolic link) goes itself; its target stays.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    auto names = win32::EntryNames(path);
    if (!names) return util::Fail(util::Error::FromSyscall("remove", win32::FromWide(path), *names.error().Code()));
    // EntryNames has gathered all names and closed its search before anything is deleted, so
    // deletions do not disturb the listing and no search handle keeps the directory in use.
    for (const std::wstring& name : *names) TRY(RemoveAllW(path + L"\\" + name));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!RemoveDirectoryW(path.c_str())) {
    const DWORD e = GetLastError();
    if (!Missing(e)) return util::Fail(util::Error::FromSyscall("remove", win32::FromWide(path), e));
  }
  return {};
}

}  // namespace

util::Result<void> RemoveAll(const std::string& path) {
  const std::wstring wide = TRY_CTX("remove " + path, win32::ToWide(path));
  return RemoveAllW(wide);
}

namespace {

// The folder alone, empty, held by a process that stands in it.
bool HeldEmptyFolder(const std::wstring& path, const util::Error& why) {
  if (why.Code() != static_cast<util::SystemCode>(ERROR_SHARING_VIOLATION)) return false;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  const auto names = win32::EntryNames(path);
  return names && names->empty();
}

}  // namespace

util::Result<void> RemoveAtRestart(const std::string& path, util::Error why) {
  const std::wstring wide = TRY_CTX("remove " + path + " at restart", win32::ToWide(path));
  if (!HeldEmptyFolder(wide, why)) return util::Fail(std::move(why));
  if (!MoveFileExW(wide.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return util::Fail(util::Error::FromSyscall("remove", path + " at restart", GetLastError()));
  }
  return {};
}

namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> FileIdentity(const std::string& path) {
  const util::Result<std::wstring> wide = win32::ToWide(path);
  if (!wide) return std::nullopt;
  // Access 0 is enough to query a file's identity and avoids sharing conflicts with other openers.
  // Links are followed, so a link and its target have the same identity.
  const OwnedHandle h(CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return info;
}

// The folder that holds `path`, without a trailing backslash.
std::wstring Parent(const std::wstring& path) {
  // "C:\a\b.exe" gives "C:\a"; a bare name gives ".", the current directory.
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

}  // namespace

// False also covers the case where either path cannot be opened or queried.
bool SameFile(const std::string& a, const std::string& b) {
  const auto ia = FileIdentity(a);
  const auto ib = FileIdentity(b);
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

util::Result<std::string> SetAsideRunningImage(const std::string& path) {
  const std::wstring from = TRY_CTX("set aside " + path, win32::ToWide(path));
  // A running image may be renamed, but only on its own volume.
  std::vector<std::wstring> places;
  std::vector<wchar_t> temp(MAX_PATH + 1);
  const DWORD n = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  // When the buffer is too small, GetTempPathW returns the size needed instead of the length, so
  // the upper bound keeps an unfilled buffer from being used.
  if (n > 0 && n < temp.size()) places.emplace_back(temp.data(), n);
  // The second choice is the folder above the image's own: "C:\app\bin\x.exe" gives "C:\app\". The
  // backslash is added because `name` is appended directly, as it is to the temporary path.
  places.push_back(Parent(Parent(from)) + L"\\");
  const std::wstring name = L"tolvane-runas-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L".exe.removed";
  DWORD error = ERROR_NOT_SAME_DEVICE;
  for (const std::wstring& place : places) {
    const std::wstring to = place + name;
    // Copying is not allowed and nothing is replaced, so a place on another volume or a taken name
    // fails and the next place is tried. The error reported in the end is that of the last place.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      // Deleted by the system at the next restart; until then it is a
      // file of no installation, in a place meant for such files.
      (void)MoveFileExW(to.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
      return win32::FromWide(to);
    }
    error = GetLastError();
  }
  return util::Fail(util::Error::FromSyscall("set aside", path, error));
}

}  // namespace os
