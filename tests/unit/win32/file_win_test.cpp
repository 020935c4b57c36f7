// os::File on Windows: share modes and the system codes behind the errors.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "os/file.h"
#include "support/bytes.h"
#include "support/tempdir.h"

namespace {

// Tries to open the file for writing as another program would; gives the
// error code, 0 on success.
DWORD OpenForWriting(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

TEST(FileWin, ShareReadKeepsWritersAndDeletersOut) {
  testing_support::TempDir dir;
  const auto p = dir.path() / "program.exe";
  testing_support::WriteBytes(p, testing_support::AsBytes("MZ"));
  {
    auto f = os::File::Open(p.string());
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(OpenForWriting(p), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(p.wstring().c_str()));
    EXPECT_FALSE(MoveFileW(p.wstring().c_str(), (dir.path() / "moved.exe").wstring().c_str()));
    // Readers are welcome.
    auto g = os::File::Open(p.string());
    EXPECT_TRUE(g) << g.error().Message();
  }
  // Once closed, writers may come again.
  EXPECT_EQ(OpenForWriting(p), 0u);
}

TEST(FileWin, ShareReadWriteLetsWritersIn) {
  testing_support::TempDir dir;
  const auto p = dir.path() / "x.sign";
  testing_support::WriteBytes(p, testing_support::AsBytes("abc"));
  auto f = os::File::Open(p.string(), os::File::Share::ReadWrite);
  ASSERT_TRUE(f);
  EXPECT_EQ(OpenForWriting(p), 0u);
}

TEST(FileWin, ErrorsCarryTheSystemCode) {
  testing_support::TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* name;
    std::string path;
    util::SystemCode code;
  };
  const Case cases[] = {
      {"missing", d + "\\missing.exe", ERROR_FILE_NOT_FOUND},
      {"missing directory", d + "\\no\\x.exe", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    auto f = os::File::Open(c.path);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Code(), c.code) << c.name;
    EXPECT_EQ(f.error().Message(), "open " + c.path + ": " + util::Error::FromSystem(c.code).Message()) << c.name;
  }
  // A text holding a NUL cannot be handed to CreateFileW.
  const std::string nul = d + std::string("\\a\0b", 4);
  auto f = os::File::Open(nul);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "open " + nul + ": invalid argument");
}

}  // namespace
