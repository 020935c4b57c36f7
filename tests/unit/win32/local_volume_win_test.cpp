// Paths that would make the service present the machine's credentials to
// another machine: refused before anything is opened, by the path rule and
// by the run handler (400 for the program, 502 for the working directory).
// Under Wine a share is a folder of the prefix (dosdevices/unc/HOST/SHARE),
// so the refused paths lead to a real file that the plain open reaches.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "os/file.h"
#include "os/image.h"
#include "os/volume.h"
#include "support/corpora.h"
#include "support/serve_run.h"
#include "support/sign_fixtures.h"
#include "support/signed_sample_win.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kShare = "\\\\tolvane-host\\share";
constexpr char kNulInside[] = "C:\\x\0\\\\host\\share";

// Under Wine: the share \\tolvane-host\share as a folder of the prefix,
// holding a program signed for the built-in certificate. Elsewhere nothing
// is made and the share does not exist.
class WineShare {
 public:
  WineShare() {
    wchar_t prefix[1024];
    const DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024);
    if (n == 0 || n >= 1024) return;
    dir_ = fs::path(testing_support::HostPath(fs::path(std::wstring(prefix, n)).string())) / "dosdevices" / "unc" /
           "tolvane-host" / "share";
    std::error_code ec;
    fs::create_directories(*dir_, ec);
    std::ofstream(*dir_ / "marker") << "on the share";
    for (const char* name : {"first.bin", "first.bin.sign"}) {
      fs::copy_file(testing_support::SignFixture(std::string("builtin/") + name), *dir_ / name,
                    fs::copy_options::overwrite_existing, ec);
    }
  }
  ~WineShare() {
    if (!dir_) return;
    std::error_code ec;
    fs::remove_all(dir_->parent_path(), ec);
  }
  WineShare(const WineShare&) = delete;
  WineShare& operator=(const WineShare&) = delete;

  bool UnderWine() const { return dir_.has_value(); }
  // The share can be reached as \\tolvane-host\share by a plain open.
  bool Reachable() const { return os::File::Open(std::string(kShare) + "\\marker").has_value(); }

 private:
  std::optional<fs::path> dir_;
};

TEST(RequireLocalPath, RefusesEveryWayToAnotherMachine) {
  WineShare share;
  if (share.UnderWine()) {
    ASSERT_TRUE(share.Reachable());
  }
  testing_support::TempDir dir;
  const std::string local = (dir.path() / "tool.exe").string();
  std::ofstream(local, std::ios::binary) << "MZ";
  std::string slashed = local;
  for (char& c : slashed) c = c == '\\' ? '/' : c;

  const struct {
    std::string path;
    bool local;
  } cases[] = {
      {local, true},
      {slashed, true},
      {dir.path().string(), true},
      {"tool.exe", true},  // the current directory is local
      {"\\windows\\system32", true},
      {"C:windows", true},
      {"", true},
      {std::string(kNulInside, sizeof kNulInside - 1), true},  // nothing can open it; the open says why
      {std::string(kShare) + "\\first.bin", false},
      {"//tolvane-host/share/first.bin", false},
      {"\\/tolvane-host\\share\\first.bin", false},
      {"\\\\tolvane-host@80\\share\\first.bin", false},
      {"\\\\?\\UNC\\tolvane-host\\share\\first.bin", false},
      {"\\??\\UNC\\tolvane-host\\share\\first.bin", false},
      {"\\\\?\\" + local, false},
      {"\\\\.\\" + local, false},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\tolvane-host\\share\\first.bin", false},
      {"\\\\.\\pipe\\tolvane-runas", false},
      {"\\\\.\\mailslot\\tolvane-runas", false},
      {local + ":stream", false},
      {local + "::$DATA", false},
      {"NUL", false},
      {dir.path().string() + "\\com1.exe", false},
      {"Q:\\tool.exe", false},  // no such drive
  };
  for (const auto& c : cases) {
    const auto r = os::RequireLocalPath(c.path);
    EXPECT_EQ(r.has_value(), c.local) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.path + ": not a path on a local volume");
    }
  }

  // With the current directory on a share, relative and rooted paths lead
  // there too.
  if (!share.UnderWine()) return;
  wchar_t saved[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(L"\\\\tolvane-host\\share"));
  const auto relative = os::RequireLocalPath("first.bin");
  const auto rooted = os::RequireLocalPath("\\first.bin");
  const auto drive = os::RequireLocalPath("C:\\windows");
  SetCurrentDirectoryW(saved);
  EXPECT_FALSE(relative.has_value());
  EXPECT_FALSE(rooted.has_value());
  EXPECT_TRUE(drive.has_value());
}

TEST(RunHandler, OpensNothingOffTheMachine) {
  const std::string unavailable = testing_support::BuiltInSigningUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  WineShare share;
  // Under Wine the share holds a program that verifies: opened, it would run.
  if (share.UnderWine()) {
    ASSERT_TRUE(share.Reachable());
  }
  testing_support::TempDir dir;
  // A program in a folder of the test's runs from a copy, in a place of its
  // own as the server prepares it.
  testing_support::TempDir service;
  ASSERT_TRUE(testing_support::PrepareProgramCopiesIn(service.path()));
  const std::string local = (dir.path() / "first.bin").string();
  fs::copy_file(testing_support::SignFixture("builtin/first.bin"), local);
  fs::copy_file(testing_support::SignFixture("builtin/first.bin.sign"), local + ".sign");
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(nul));

  protocol::RunPayload p;
  p.ProcessID = GetCurrentProcessId();
  p.Stdin = p.Stdout = p.Stderr = value;
  const std::string remote = std::string(kShare) + "\\first.bin";
  const struct {
    std::string executable;
    std::string workingDir;
    int status;
    std::string error;
  } cases[] = {
      {remote, "", 400, "open executable: " + remote + ": not a path on a local volume"},
      {"//tolvane-host/share/first.bin", "", 400,
       "open executable: //tolvane-host/share/first.bin: not a path on a local volume"},
      {local + ":s", "", 400, "open executable: " + local + ":s: not a path on a local volume"},
      {local, kShare, 502, std::string("start executable: ") + kShare + ": not a path on a local volume"},
      {local, "\\\\?\\UNC\\tolvane-host\\share", 502,
       "start executable: \\\\?\\UNC\\tolvane-host\\share: not a path on a local volume"},
  };
  for (const auto& c : cases) {
    p.Executable = c.executable;
    p.WorkingDir = c.workingDir;
    const auto [status, error] = testing_support::ServeRun(p);
    EXPECT_EQ(status, c.status) << c.executable << " in " << c.workingDir;
    EXPECT_EQ(error, c.error);
  }
  CloseHandle(nul);
}

}  // namespace
