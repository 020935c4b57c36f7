#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "os/fs.h"
#include "os/handle.h"
#include "os/socket.h"
#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EntriesStartingWith;

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The chain of one directory below `dir`'s parent, as the server makes it.
util::Result<os::ProtectedChain> Ensure(const std::string& dir) {
  return os::EnsureProtectedChain(fs::path(dir).parent_path().string(), {dir});
}

constexpr char kProtectedDacl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x1200a9;;;WD)(A;OIIO;0x12008f;;;WD)";

// Whether SYSTEM or Administrators own `path` (Wine reports the Unix user
// as the owner of every file).
bool TrustedOwner(const std::string& path) {
  const std::string access = *os::DescribeAccess(path);
  return access.rfind("O:SY", 0) == 0 || access.rfind("O:BA", 0) == 0;
}

std::wstring Wide(const std::string& s) { return *os::win32::ToWide(s); }

// Volume serial and file index of an open file.
std::tuple<DWORD, DWORD, DWORD> IdOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(h, &info));
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// A created socket directory carries the protected DACL, reads back as
// built, and is kept by the next start.
TEST(ProtectedDirectory, DaclReadsBackAsBuilt) {
  testing_support::TempDir tmp;
  const std::string dir = (tmp.path() / "Run").string();
  auto made = Ensure(dir);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->movedAside.empty());
  auto access = os::DescribeAccess(dir);
  ASSERT_TRUE(access.has_value()) << access.error().Message();
  if (RunningUnderWine()) {
    // Wine 8 accepts security descriptors for files but keeps only a Unix
    // mode, and reports the owner as the Unix user.
    GTEST_SKIP() << "Wine does not keep file security descriptors; read back: " << *access;
  }
  EXPECT_EQ(access->substr(access->find("D:")), kProtectedDacl) << *access;
  const auto id = IdOf(made->directory.Native());
  made->directory = os::HeldDirectory();
  auto again = Ensure(dir);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->movedAside.empty());
  EXPECT_EQ(IdOf(again->directory.Native()), id);
}

// A chain that another user made before the service's first start (C:\Run
// with its child and a file, and a handle the user keeps open) is moved
// aside whole and made new: the user's handle names the moved folder only.
TEST(ProtectedDirectory, FolderOfAnotherOwnerIsMovedAside) {
  testing_support::TempDir tmp;
  const fs::path run = tmp.path() / "Run";
  fs::create_directories(run / "tolvane-runas");
  std::ofstream(run / "tolvane-runas" / "planted") << "theirs";
  if (TrustedOwner(run.string())) GTEST_SKIP() << "the test's own folders belong to Administrators here";
  // What the user holds: shared for deletion, so that it can be renamed.
  os::OwnedHandle theirs(CreateFileW(Wide(run.string()).c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(theirs);
  const std::string socketDir = (run / "tolvane-runas").string();
  auto chain = os::EnsureProtectedChain(tmp.path().string(), {run.string(), socketDir});
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  ASSERT_EQ(chain->movedAside.size(), 1u);
  const std::vector<std::string> aside = EntriesStartingWith(tmp.path(), "Run.untrusted-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(chain->movedAside[0].path, run.string());
  EXPECT_EQ(chain->movedAside[0].movedTo, (tmp.path() / aside[0]).string());
  EXPECT_EQ(chain->movedAside[0].reason, "not owned by SYSTEM or Administrators");
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / aside[0] / "tolvane-runas" / "planted"));
  EXPECT_TRUE(fs::is_directory(socketDir));
  EXPECT_EQ(chain->directory.Path(), socketDir);
  // The held socket directory is a new one, not the user's moved along.
  os::OwnedHandle movedChild(CreateFileW(Wide((tmp.path() / aside[0] / "tolvane-runas").string()).c_str(),
                                         FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(movedChild);
  EXPECT_NE(IdOf(chain->directory.Native()), IdOf(movedChild.get()));
  // The user's handle is the moved folder's, not the new one's.
  auto idAt = [](const fs::path& p) {
    os::OwnedHandle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_TRUE(h) << p.string();
    return IdOf(h.get());
  };
  EXPECT_EQ(IdOf(theirs.get()), idAt(tmp.path() / aside[0]));
  EXPECT_NE(IdOf(theirs.get()), idAt(run));
}

// A file where a chain directory belongs is moved aside, whoever owns it
// (a user's hard link to an administrator's file looks like one).
TEST(ProtectedDirectory, FileInTheWayIsMovedAside) {
  testing_support::TempDir tmp;
  const std::string file = (tmp.path() / "file").string();
  std::ofstream(file) << "x";
  const bool trusted = TrustedOwner(file);
  auto r = Ensure(file);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->movedAside.size(), 1u);
  EXPECT_EQ(r->movedAside[0].reason, trusted ? "not a directory" : "not owned by SYSTEM or Administrators");
  EXPECT_EQ(testing_support::ReadFileBytes(r->movedAside[0].movedTo), "x");
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(ProtectedDirectory, MakeDirectoriesMakesMissingParents) {
  testing_support::TempDir tmp;
  const std::string dir = (tmp.path() / "missing" / "child").string();
  EXPECT_TRUE(os::MakeDirectories(dir).has_value());
  EXPECT_EQ(GetFileAttributesW(os::win32::ToWide(dir)->c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// A directory that an administrator made with a DACL open to everyone
// (as C:\Run inherits "Authenticated Users: Modify" from C:\): when its
// owner is SYSTEM or Administrators the protected DACL replaces the open
// one in place; otherwise it is moved aside.
TEST(ProtectedDirectory, OpenDaclIsReplacedOrMovedAside) {
  testing_support::TempDir tmp;
  const std::string dir = (tmp.path() / "open").string();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(os::win32::ToWide(dir)->c_str(), &sa));
  LocalFree(sd);
  const bool trusted = TrustedOwner(dir);
  auto r = Ensure(dir);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  if (!trusted) {
    ASSERT_EQ(r->movedAside.size(), 1u);
    EXPECT_EQ(r->movedAside[0].path, dir);
    return;
  }
  EXPECT_TRUE(r->movedAside.empty());
  const std::string after = *os::DescribeAccess(dir);
  EXPECT_EQ(after.substr(after.find("D:")), kProtectedDacl) << after;
}

// A directory link in the chain is never followed: it is moved aside
// itself, whoever made it, and its target stays untouched.
TEST(ProtectedDirectory, LinkInTheChainIsMovedAsideUnfollowed) {
  testing_support::TempDir tmp;
  const std::string target = (tmp.path() / "target").string();
  const std::string link = (tmp.path() / "link").string();
  ASSERT_TRUE(CreateDirectoryW(os::win32::ToWide(target)->c_str(), nullptr));
  if (!CreateSymbolicLinkW(os::win32::ToWide(link)->c_str(), os::win32::ToWide(target)->c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no directory link could be made here: " << GetLastError();
  }
  // Wine makes a Unix symbolic link, opens its target even with
  // FILE_FLAG_OPEN_REPARSE_POINT and reports no reparse point.
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not report directory links as reparse points";
  const bool trusted = TrustedOwner(link);
  auto r = Ensure(link);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->movedAside.size(), 1u);
  EXPECT_EQ(r->movedAside[0].reason, trusted ? "it is a link (reparse point)" : "not owned by SYSTEM or Administrators");
  EXPECT_TRUE(fs::is_symlink(r->movedAside[0].movedTo));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_empty(target));
}

// What stands at the socket path goes: a file (read-only too) is deleted
// through a handle opened relative to the held directory, a directory with
// entries is moved aside there.
TEST(SocketPath, StaleEntriesGoOrAreMovedAside) {
  testing_support::TempDir tmp;
  auto chain = Ensure((tmp.path() / "Run").string());
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  const fs::path socket = tmp.path() / "Run" / "runas.socket";

  std::ofstream(socket) << "left behind";
  ASSERT_TRUE(SetFileAttributesW(socket.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(os::RemoveStalePath(chain->directory, "runas.socket").has_value());
  EXPECT_FALSE(fs::exists(socket));

  fs::create_directory(socket);
  std::ofstream(socket / "keep") << "x";
  const auto moved = os::RemoveStalePath(chain->directory, "runas.socket");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->path, socket.string());
  EXPECT_TRUE(fs::is_regular_file(fs::path(moved->movedTo) / "keep"));
  EXPECT_EQ(fs::path(moved->movedTo).parent_path(), socket.parent_path());
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(os::RemoveStalePath(chain->directory, "runas.socket").has_value());  // nothing there
}

// The socket file's DACL: protected (nothing inherited), SYSTEM and
// Administrators full control, everyone what connecting needs and nothing
// that deletes it or changes its attributes, rights or owner.
TEST(SocketFile, DaclGrantsOnlyConnecting) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(os::kSocketFileSddl).c_str(),
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  struct Seen {
    WELL_KNOWN_SID_TYPE sid;
    DWORD mask;
  };
  const Seen want[] = {{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                       {WinWorldSid, os::kConnectRights}};
  ASSERT_EQ(dacl->AceCount, std::size(want));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(ace->Header.AceFlags, 0) << i;
    EXPECT_TRUE(IsWellKnownSid(const_cast<DWORD*>(&ace->SidStart), want[i].sid)) << i;
    EXPECT_EQ(ace->Mask, want[i].mask) << i;
  }
  const auto* everyone = [&] {
    void* raw = nullptr;
    GetAce(dacl, 2, &raw);
    return static_cast<const ACCESS_ALLOWED_ACE*>(raw);
  }();
  constexpr DWORD kNever = DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_DELETE_CHILD |
                           GENERIC_ALL | GENERIC_WRITE;
  EXPECT_EQ(everyone->Mask & kNever, 0u);
  LocalFree(sd);
}

// MakeSocketFileConnectable opens the entry relative to the held directory
// and writes that DACL; Wine has no AF_UNIX socket files, so an ordinary
// file stands in for one.
TEST(SocketFile, ConnectableSetsTheDacl) {
  testing_support::TempDir tmp;
  auto chain = Ensure((tmp.path() / "Run").string());
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  const fs::path socket = tmp.path() / "Run" / "runas.socket";
  std::ofstream(socket) << "";
  const auto made = os::MakeSocketFileConnectable(chain->directory, "runas.socket");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const auto missing = os::MakeSocketFileConnectable(chain->directory, "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("make " + (tmp.path() / "Run" / "none").string() + " connectable: open ", 0),
            0u)
      << missing.error().Message();
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not keep file security descriptors";
  const std::string access = *os::DescribeAccess(socket.string());
  EXPECT_EQ(access.substr(access.find("D:")), os::kSocketFileSddl) << access;
}

}  // namespace

namespace {

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPending[] = L"PendingFileRenameOperations";

// The system's list of renames at restart as (source, target) pairs; an
// empty target is a deletion.
std::vector<std::pair<std::wstring, std::wstring>> PendingOperations(HKEY key) {
  DWORD size = 0;
  if (RegQueryValueExW(key, kPending, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return {};
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, kPending, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> strings(1);
  for (std::size_t i = 0; i < size / sizeof(wchar_t); ++i) {
    if (buf[i] == L'\0') {
      strings.emplace_back();
    } else {
      strings.back() += buf[i];
    }
  }
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    if (strings[i].empty()) break;
    pairs.emplace_back(strings[i], strings[i + 1]);
  }
  return pairs;
}

// The deletions at restart of entries whose path holds `under`, each from
// `under` on; with `forget`, they are taken out of the list again.
std::vector<std::wstring> PendingDeletions(const std::wstring& under, bool forget) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> ours;
  std::wstring kept;
  for (const auto& [source, target] : PendingOperations(key)) {
    const std::size_t at = source.find(under);
    if (at != std::wstring::npos && target.empty()) {
      ours.push_back(source.substr(at));
    } else {
      kept += source + L'\0' + target + L'\0';
    }
  }
  if (forget) {
    if (kept.empty()) {
      RegDeleteValueW(key, kPending);
    } else {
      kept += L'\0';
      RegSetValueExW(key, kPending, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
  }
  RegCloseKey(key);
  return ours;
}

// Opens `path` (a file or a folder) as a process that stands in it holds
// it: sharing reading and writing, not deletion.
os::OwnedHandle Hold(const fs::path& path) {
  return os::OwnedHandle(CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// What a removal cannot take now: the emptied folder that a process stands
// in goes at the next restart; an entry still in use inside is the error,
// and nothing is left for the restart.
TEST(RemoveAtRestart, OnlyTheHeldEmptyFolder) {
  testing_support::TempDir dir;
  const fs::path folder = dir.path() / "installed";
  fs::create_directories(folder);
  std::ofstream(folder / "left.txt") << "x";
  {
    // A file in use (as the image of a service process that has not ended).
    const os::OwnedHandle file = Hold(folder / "left.txt");
    ASSERT_TRUE(file.valid());
    const auto removed = os::RemoveAll(folder.string());
    ASSERT_FALSE(removed.has_value());
    const auto r = os::RemoveAtRestart(folder.string(), removed.error());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), removed.error().Message());
    EXPECT_TRUE(PendingDeletions(folder.wstring(), true).empty());
  }
  {
    // The folder alone, a process's current directory.
    const os::OwnedHandle held = Hold(folder);
    ASSERT_TRUE(held.valid());
    const auto removed = os::RemoveAll(folder.string());
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().Code(), static_cast<util::SystemCode>(ERROR_SHARING_VIOLATION))
        << removed.error().Message();
    EXPECT_FALSE(fs::exists(folder / "left.txt"));
    const auto r = os::RemoveAtRestart(folder.string(), removed.error());
    const std::vector<std::wstring> ours = PendingDeletions(folder.wstring(), true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(ours, std::vector<std::wstring>{folder.wstring()});
  }
}

// A reinstall before the restart takes back the deletions registered for
// its folder and what lay in it; others stay, in their order.
TEST(CancelRemovalAtRestart, TakesBackTheFoldersOwnOnly) {
  testing_support::TempDir dir;
  const fs::path folder = dir.path() / "installed";
  const fs::path other = dir.path() / "installed-other";
  fs::create_directories(folder / "inner");
  fs::create_directories(other);
  std::ofstream(folder / "inner" / "a.txt") << "x";
  std::ofstream(dir.path() / "before.txt") << "x";
  for (const fs::path& p : {dir.path() / "before.txt", folder / "inner" / "a.txt", folder / "inner", folder, other}) {
    ASSERT_TRUE(MoveFileExW(p.wstring().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << p.string();
  }
  // The same folder, named in other letter case and with a trailing slash.
  std::string named = folder.string();
  for (char& c : named) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(os::CancelRemovalAtRestart(named + "\\").has_value());
  EXPECT_EQ(PendingDeletions(dir.path().wstring(), true),
            (std::vector<std::wstring>{(dir.path() / "before.txt").wstring(), other.wstring()}));
  // Nothing registered: nothing to do.
  EXPECT_TRUE(os::CancelRemovalAtRestart(folder.string()).has_value());
}

}  // namespace
