// A program in a folder that a user may change runs from a copy of its
// verified bytes, in a run folder of the service's own: a DLL that the user
// put beside the program (version.dll, which the signed acceptance sample
// imports) never loads into it. The test drives the run handler's own
// verification step and the launcher, as a run does; the folder the judgement
// reads is the test's temporary folder (Wine reports its Unix owner, nobody
// the judgement trusts, so every folder here is a user's).
//
// Wine prefers its own builtin version.dll to a file beside the program;
// its per-program DLL override for the sample (the registry key
// HKCU\Software\Wine\AppDefaults\tolvane-acceptance-sample.exe\DllOverrides,
// version = "native,builtin") makes it look as Windows does, in the
// program's own folder first (the control case below shows that the
// planted DLL then loads into the original). The copy keeps the program's
// name, so the override holds for it too.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/file.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/win32/wide_win.h"
#include "server/environ.h"
#include "server/run_handler.h"
#include "support/corpora.h"
#include "support/link_win.h"
#include "support/sign_fixtures.h"
#include "support/signed_sample_win.h"
#include "support/spawn.h"
#include "support/start_as_run_win.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr char kMark[] = "planted-dll-loaded";
constexpr char kName[] = "tolvane-acceptance-sample.exe";

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  const std::wstring t = *os::win32::ToWide(text);
  const std::wstring p = *os::win32::ToWide(prefix);
  return t.size() >= p.size() && CompareStringOrdinal(t.c_str(), static_cast<int>(p.size()), p.c_str(),
                                                      static_cast<int>(p.size()), TRUE) == CSTR_EQUAL;
}

class ProgramCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = BuiltInSigningUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    if (!fs::exists(HostPath(TOLVANE_ACCEPTANCE_SAMPLE) + ".sign")) {
      GTEST_SKIP() << "the acceptance sample is signed only for the build's own development certificate";
    }
    // What the user puts into a folder of theirs: the signed program, its
    // signature and a DLL of their own under a name the program imports.
    fs::copy_file(HostPath(TOLVANE_ACCEPTANCE_SAMPLE), Program());
    fs::copy_file(HostPath(TOLVANE_ACCEPTANCE_SAMPLE) + ".sign", Program() + ".sign");
    fs::copy_file(HostPath(TOLVANE_PLANTED_VERSION), (user_.path() / "version.dll").string());
    ASSERT_TRUE(testing_support::PrepareProgramCopiesIn(service_.path()));
    SearchAsWindows();
  }

  std::string Program() const { return (user_.path() / kName).string(); }
  std::string Programs() const { return (service_.path() / "programs").string(); }
  bool Marked() const { return fs::exists(user_.path() / kMark); }

  void TearDown() override {
    if (UnderWine()) RegDeleteTreeW(HKEY_CURRENT_USER, kOverrideKey);
  }

  static constexpr wchar_t kOverrideKey[] = L"Software\\Wine\\AppDefaults\\tolvane-acceptance-sample.exe";

  static bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  }

  // Under Wine, the sample's DLL search as Windows's.
  static void SearchAsWindows() {
    if (!UnderWine()) return;
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kOverrideKey) + L"\\DllOverrides";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    static constexpr wchar_t kOrder[] = L"native,builtin";
    const LONG set = RegSetValueExW(key, L"version", 0, REG_SZ, reinterpret_cast<const BYTE*>(kOrder), sizeof kOrder);
    RegCloseKey(key);
    ASSERT_EQ(set, ERROR_SUCCESS);
  }

  static std::vector<std::string> Environment() {
    return server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  }

  // Starts `image` (or, when invalid, the program by its path) with the
  // user's folder as its working directory, as the caller names it, and
  // waits for it.
  Ran Start(os::NativeHandle image, const std::vector<std::string>& words) {
    os::LaunchOptions o;
    o.path = Program();
    o.image = image;
    o.args = {Program()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.workingDir = user_.path().string();
    o.env = Environment();
    return StartAsRun(std::move(o), (output_.path() / ("out" + std::to_string(runs_++))).string());
  }

  // The run handler's verification step on the user's program.
  server::VerifiedProgram Verify(os::File& file) {
    return server::verifyProgram(file, [] { return false; });
  }

  TempDir user_;
  TempDir service_;
  TempDir output_;
  int runs_ = 0;
};

// The attack works in this test's world: the original, started where it
// lies, loads the planted DLL (which answers 4242 and leaves its mark).
TEST_F(ProgramCopy, ControlTheOriginalInItsFolderLoadsThePlantedDll) {
  const Ran ran = Start(os::HandleTraits::Invalid(), {"version", "C:\\no-such-file.dll"});
  EXPECT_EQ(ran.exitCode, 0u);
  EXPECT_EQ(ran.out, "4242\n");
  EXPECT_TRUE(Marked());
}

TEST_F(ProgramCopy, APlantedDllBesideTheProgramNeverLoads) {
  auto file = os::File::OpenProgram(Program());
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  server::VerifiedProgram verified = Verify(*file);
  ASSERT_TRUE(verified.image.has_value()) << verified.image.error().Message();
  EXPECT_FALSE(verified.image->InPlace());
  EXPECT_TRUE(verified.digest.has_value());

  const Ran exe = Start(verified.image->Handle(), {"exe"});
  EXPECT_EQ(exe.exitCode, 0u);
  // It runs from its copy, under its own name, in a run folder of the
  // service's.
  EXPECT_TRUE(StartsWithNoCase(exe.out, Programs() + "\\run-")) << exe.out;
  EXPECT_EQ(fs::path(exe.out).filename().string(), kName);
  const Ran version = Start(verified.image->Handle(), {"version", "C:\\no-such-file.dll"});
  EXPECT_EQ(version.exitCode, 0u);
  EXPECT_EQ(version.out, "0\n");  // the system's version.dll: no such file
  EXPECT_FALSE(Marked());
}

// The copy holds exactly the verified bytes, nobody can change it while it
// is held, and its run folder goes with it.
TEST_F(ProgramCopy, TheCopyIsTheVerifiedFileHeldOpenAndGoesWithTheRun) {
  std::string copyPath;
  {
    auto file = os::File::OpenProgram(Program());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    server::VerifiedProgram verified = Verify(*file);
    ASSERT_TRUE(verified.image.has_value()) << verified.image.error().Message();
    wchar_t name[MAX_PATH];
    const DWORD n = GetFinalPathNameByHandleW(verified.image->Handle(), name, MAX_PATH, FILE_NAME_NORMALIZED);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    copyPath = os::win32::FromWide(std::wstring_view(name, n));
    EXPECT_EQ(ReadFileBytes(copyPath), ReadFileBytes(Program()));
    const std::wstring wide = std::wstring(name, n);
    HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(MoveFileW(wide.c_str(), (wide + L".moved").c_str()));
    const Ran ran = Start(verified.image->Handle(), {"exit", "7"});
    EXPECT_EQ(ran.exitCode, 7u);
  }
  EXPECT_FALSE(fs::exists(*os::win32::ToWide(copyPath)));
  EXPECT_TRUE(fs::is_empty(Programs()));
}

// A copy whose signature does not hold leaves nothing behind.
TEST_F(ProgramCopy, AFailedVerificationLeavesNoCopy) {
  {
    std::ofstream(Program() + ".sign", std::ios::binary | std::ios::trunc) << std::string(256, 'x');
    auto file = os::File::OpenProgram(Program());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    server::VerifiedProgram verified = Verify(*file);
    ASSERT_FALSE(verified.image.has_value());
    EXPECT_EQ(verified.image.error().Message(), "verify executable sign: crypto/rsa: verification error");
  }
  EXPECT_TRUE(fs::is_empty(Programs()));
  EXPECT_FALSE(Marked());
}

// The copies of one user's runs share a budget (the run handler's: what
// one user's copies hold at once on the service's volume). A copy is
// charged the bytes it wrote: one that the budget refuses fails with the
// budget's text and leaves no run folder; one that it grants holds its
// charge while it runs and gives it back when the run's image goes.
TEST_F(ProgramCopy, ACopyCountsAgainstItsBudgetOnTheBytesItWrote) {
  const auto size = static_cast<std::int64_t>(fs::file_size(Program()));
  std::int64_t held = 0;
  auto budget = [&held](std::int64_t bound) {
    return [&held, bound](std::int64_t delta) {
      if (delta > 0 && held + delta > bound) return false;
      held += delta;
      return true;
    };
  };
  {
    auto file = os::File::OpenProgram(Program());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    server::VerifiedProgram verified = server::verifyProgram(*file, [] { return false; }, budget(size - 1));
    ASSERT_FALSE(verified.image.has_value());
    EXPECT_EQ(verified.image.error().Message(), "verify executable sign: " + std::string(os::kCopyBudgetText));
  }
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(fs::is_empty(Programs()));
  {
    auto file = os::File::OpenProgram(Program());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    server::VerifiedProgram verified = server::verifyProgram(*file, [] { return false; }, budget(size));
    ASSERT_TRUE(verified.image.has_value()) << verified.image.error().Message();
    EXPECT_EQ(held, size);
    const Ran ran = Start(verified.image->Handle(), {"exit", "7"});
    EXPECT_EQ(ran.exitCode, 7u);
    EXPECT_EQ(held, size);
  }
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(fs::is_empty(Programs()));
}

// A socket folder whose rights were merely reset keeps what a user put in
// it: a "programs" of their own (a folder of theirs, a link into one, a
// file). Each is moved aside, never followed or entered: the place is
// prepared anew, and the copy lands in it, never in the user's folder.
TEST_F(ProgramCopy, WhatAUserLeftAsTheProgramsFolderIsMovedAside) {
  enum class Left { Folder, Link, File };
  for (const Left left : {Left::Folder, Left::Link, Left::File}) {
    TempDir service;
    TempDir users;
    const fs::path programs = service.path() / "programs";
    switch (left) {
      case Left::Folder:
        fs::create_directory(programs);
        std::ofstream(programs / "run-1-1", std::ios::binary) << "the user's";
        break;
      case Left::Link:
        // Wine makes no junction, and makes a directory link a Unix
        // symbolic link that it follows even with FILE_OPEN_REPARSE_POINT,
        // reporting no reparse point: the case is Windows's alone.
        if (UnderWine()) continue;
        ASSERT_TRUE(MakeDirectoryLink(programs, users.path())) << GetLastError();
        break;
      case Left::File:
        std::ofstream(programs, std::ios::binary) << "the user's";
        break;
    }
    const int kind = static_cast<int>(left);
    auto moved = os::PrepareProgramCopies(HeldTestDirectory(service.path()));
    ASSERT_TRUE(moved.has_value()) << kind << ": " << moved.error().Message();
    ASSERT_EQ(moved->size(), 1u) << kind;
    EXPECT_EQ((*moved)[0].path, programs.string()) << kind;
    EXPECT_TRUE(StartsWithNoCase((*moved)[0].movedTo, programs.string() + ".untrusted-")) << kind;
    EXPECT_FALSE((*moved)[0].reason.empty()) << kind;
    const DWORD attributes = GetFileAttributesW(programs.c_str());
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), DWORD{FILE_ATTRIBUTE_DIRECTORY})
        << kind;
    EXPECT_TRUE(fs::is_empty(programs)) << kind;
    // Wine 8 keeps no security descriptors of files, only a Unix mode.
    const std::string access = os::DescribeAccess(programs.string()).value_or("<unreadable>");
    if (!UnderWine()) {
      EXPECT_NE(access.find("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::string::npos) << kind << ": " << access;
    }

    auto file = os::File::OpenProgram(Program());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    server::VerifiedProgram verified = Verify(*file);
    ASSERT_TRUE(verified.image.has_value()) << verified.image.error().Message();
    const Ran exe = Start(verified.image->Handle(), {"exe"});
    EXPECT_EQ(exe.exitCode, 0u) << kind;
    EXPECT_TRUE(StartsWithNoCase(exe.out, programs.string() + "\\run-")) << kind << ": " << exe.out;
    EXPECT_TRUE(fs::is_empty(users.path())) << kind << ": the copy went into the user's folder";
  }
}

// What a service that ended without removing its run folders left is
// cleared when the next one prepares the place; the place itself stays.
TEST_F(ProgramCopy, StaleRunFoldersAreClearedWhenThePlaceIsPrepared) {
  const fs::path stale = fs::path(Programs()) / "run-1-1";
  fs::create_directories(stale / "nested");
  std::ofstream(stale / "tool.exe", std::ios::binary) << "MZ";
  std::ofstream(stale / "nested" / "version.dll", std::ios::binary) << "MZ";
  ASSERT_TRUE(testing_support::PrepareProgramCopiesIn(service_.path()));
  EXPECT_TRUE(fs::is_directory(Programs()));
  EXPECT_TRUE(fs::is_empty(Programs()));
}

}  // namespace
