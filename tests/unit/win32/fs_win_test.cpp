#include <gtest/gtest.h>
#include <windows.h>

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

}  // namespace
