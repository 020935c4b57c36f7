// The executable with the directories of a real machine, under Wine: no
// test folder stands in for the system drive, and the command starts where
// the service control manager starts a service and an elevated console
// often stands, in the system folder. The socket's chain is the system
// drive's C:\Run\tolvane-runas (in the test's Wine prefix), whatever the
// current directory and the SystemDrive variable say. `local-daemon` gets as
// far as its AF_UNIX socket, which Wine lacks (error 10047).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <set>

#include "os/fs.h"
#include "os/system_error.h"
#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return n > 0 && n < MAX_PATH ? os::win32::FromWide(folder) : std::string();
}

std::set<std::wstring> EntriesOf(const fs::path& folder) {
  std::set<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().wstring());
  return names;
}

// Runs `words` with `folder` as the current directory.
testing_support::SpawnResult RunIn(const std::string& folder, const testing_support::SpawnOptions& options) {
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  EXPECT_TRUE(SetCurrentDirectoryW(os::win32::ToWide(folder)->c_str())) << folder;
  testing_support::SpawnResult r = testing_support::Spawn(testing_support::ExecutableUnderTest(), options);
  SetCurrentDirectoryW(previous);
  return r;
}

constexpr char kRoot[] = "C:\\Run";
constexpr char kSocketDirectory[] = "C:\\Run\\tolvane-runas";

// From the system folder, with the environment as it is (SystemDrive "C:",
// the drive-relative name of the current directory of drive C), with
// SystemDrive set to the bare drive again and to a folder of the test: the
// chain and the program copies' folder are made under the drive's root,
// nothing under the current directory or the variable's folder, and the
// server stops only at the socket.
TEST(DefaultDirectories, LocalDaemonFromTheSystemFolder) {
  const std::string system = SystemFolder();
  ASSERT_FALSE(system.empty());
  ASSERT_EQ(system.substr(0, 3), "C:\\") << system;
  testing_support::TempDir dir;
  const std::string elsewhere = testing_support::HostPath((dir.path() / "drive").string());
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const struct {
    const char* name;
    Env env;
  } cases[] = {
      {"the environment as it is", {}},
      {"SystemDrive the bare drive", {{"SystemDrive", "C:"}}},
      {"SystemDrive a folder of the user's", {{"SystemDrive", elsewhere}}},
      {"SystemDrive unset", {{"SystemDrive", std::nullopt}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(os::RemoveAll(kRoot)) << c.name;
    const std::set<std::wstring> before = EntriesOf(fs::path(*os::win32::ToWide(system)));
    const testing_support::SpawnResult r = RunIn(system, {.args = {"local-daemon"}, .env = c.env});
    EXPECT_EQ(r.status, 128) << c.name;
    EXPECT_EQ(r.err, std::string("listen unix ") + kSocketDirectory + "\\runas.socket: socket: " +
                         os::SystemErrorText(WSAEAFNOSUPPORT) + "\n")
        << c.name;
    EXPECT_EQ(EntriesOf(fs::path(*os::win32::ToWide(system))), before) << c.name << ": made in the current directory";
    EXPECT_FALSE(fs::exists(fs::path(*os::win32::ToWide(system)) / "Run")) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(*os::win32::ToWide(elsewhere)))) << c.name;
    EXPECT_TRUE(fs::is_directory(fs::path(L"C:\\Run\\tolvane-runas\\programs"))) << c.name;
    EXPECT_EQ(EntriesOf(fs::path(L"C:\\Run")), (std::set<std::wstring>{L"tolvane-runas"})) << c.name;
  }
  EXPECT_TRUE(os::RemoveAll(kRoot));
}

}  // namespace
