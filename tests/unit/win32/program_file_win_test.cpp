// The program file as the run handler opens it: nobody may write, rename or
// delete it while it is open; only a disk file is accepted; a path with a
// NUL cannot be converted.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "os/file.h"
#include "os/win32/wide_win.h"
#include "server/run_handler.h"
#include "support/tempdir.h"

namespace {

TEST(ProgramFile, ShareModeRefusesWritersRenamesAndDeletes) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "tool.exe").string();
  std::ofstream(path, std::ios::binary) << "MZ program bytes";
  auto file = server::exclusiveOpenExecutable(path);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const std::wstring wide = *os::win32::ToWide(path);

  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".moved").c_str()));
  EXPECT_FALSE(DeleteFileW(wide.c_str()));
  // Readers are welcome.
  HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  // Someone already writing: the open is refused.
  (void)file->Close();
  HANDLE busy = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  auto refused = server::exclusiveOpenExecutable(path);
  CloseHandle(busy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().rfind("open " + path + ": ", 0), 0u) << refused.error().Message();
}

TEST(ProgramFile, OnlyDiskFiles) {
  testing_support::TempDir dir;
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"NUL", "open NUL: not a regular file"},
      {std::string("a\0b", 3), "convert " + std::string("a\0b", 3) + " to utf16: invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = server::exclusiveOpenExecutable(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A directory cannot be opened as a file.
  auto d = server::exclusiveOpenExecutable(dir.path().string());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message().rfind("open " + dir.path().string() + ": ", 0), 0u);
}

}  // namespace
