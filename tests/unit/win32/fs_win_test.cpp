#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <filesystem>

#include "os/fs.h"
#include "os/win32/wide_win.h"
#include "support/tempdir.h"

namespace {

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The chain of one directory below `dir`'s parent, as the server makes it.
util::Result<os::HeldDirectory> Ensure(const std::string& dir) {
  return os::EnsureProtectedChain(std::filesystem::path(dir).parent_path().string(), {dir});
}

constexpr char kProtectedDacl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x1200a9;;;WD)(A;OIIO;0x12008f;;;WD)";

// A created socket directory carries the protected DACL, and reads back as
// built.
TEST(ProtectedDirectory, DaclReadsBackAsBuilt) {
  testing_support::TempDir tmp;
  const std::string dir = (tmp.path() / "Run").string();
  auto made = Ensure(dir);
  auto access = os::DescribeAccess(dir);
  ASSERT_TRUE(access.has_value()) << access.error().Message();
  if (RunningUnderWine()) {
    // Wine 8 accepts security descriptors for files but keeps only a Unix
    // mode, and reports the owner as the Unix user: the directory reads back
    // as not protected and is refused as such.
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), "unsafe directory " + dir + ": not owned by SYSTEM or Administrators");
    GTEST_SKIP() << "Wine does not keep file security descriptors; read back: " << *access;
  }
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(access->substr(access->find("D:")), kProtectedDacl) << *access;
  EXPECT_TRUE(Ensure(dir).has_value());
}

// A directory made by someone else is accepted only when its owner is SYSTEM
// or Administrators.
TEST(ProtectedDirectory, OwnerDecides) {
  testing_support::TempDir tmp;
  const std::string dir = (tmp.path() / "planted").string();
  ASSERT_TRUE(CreateDirectoryW(os::win32::ToWide(dir)->c_str(), nullptr));
  const std::string access = *os::DescribeAccess(dir);
  const bool trustedOwner = access.rfind("O:SY", 0) == 0 || access.rfind("O:BA", 0) == 0;
  auto r = Ensure(dir);
  if (trustedOwner) {
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  } else {
    ASSERT_FALSE(r.has_value()) << access;
    EXPECT_EQ(r.error().Message(), "unsafe directory " + dir + ": not owned by SYSTEM or Administrators");
  }
}

TEST(ProtectedDirectory, FileInTheWayFails) {
  testing_support::TempDir tmp;
  const std::string file = (tmp.path() / "file").string();
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto r = Ensure(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mkdir " + file + ": not a directory");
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
// one; otherwise it is refused.
TEST(ProtectedDirectory, OpenDaclIsReplacedOrRefused) {
  testing_support::TempDir tmp;
  const std::string dir = (tmp.path() / "open").string();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(os::win32::ToWide(dir)->c_str(), &sa));
  LocalFree(sd);
  const std::string before = *os::DescribeAccess(dir);
  const bool trustedOwner = before.rfind("O:SY", 0) == 0 || before.rfind("O:BA", 0) == 0;
  auto r = Ensure(dir);
  if (!trustedOwner) {
    // Wine reports the Unix user as the owner of every file.
    ASSERT_FALSE(r.has_value()) << before;
    EXPECT_EQ(r.error().Message(), "unsafe directory " + dir + ": not owned by SYSTEM or Administrators");
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string after = *os::DescribeAccess(dir);
  EXPECT_EQ(after.substr(after.find("D:")), kProtectedDacl) << after;
}

// A directory link in the chain is refused, never followed.
TEST(ProtectedDirectory, LinkInTheChainIsRefused) {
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
  auto r = Ensure(link);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsafe directory " + link + ": it is a link (reparse point)");
  auto repaired = os::RepairProtectedChain(tmp.path().string(), {link});
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().Message(), "unsafe directory " + link + ": it is a link (reparse point)");
}

}  // namespace
