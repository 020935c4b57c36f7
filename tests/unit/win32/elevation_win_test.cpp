// The Windows elevation prompt: the shell request, the entry point bound
// from the system directory, ShellExecuteEx with "runas" starting the real
// executable (under Wine without a prompt), and the exchange files.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cwchar>
#include <filesystem>

#include "elevator/callable.h"
#include "fixtures/records.h"
#include "os/fs.h"
#include "os/tempfiles.h"
#include "os/win32/elevation_win.h"
#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/link_win.h"
#include "support/env.h"
#include "support/fault_of.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "util/fault.h"

namespace {

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

using testing_support::FaultOf;

TEST(ShellRequest, FieldsAsTheShellGetsThem) {
  const auto wide = os::win32::WidenRequest(
      {"runas", "C:\\Program Files\\J\xC3\xBCrgen\\x.exe", "elevated a b c d", "C:\\work"});
  ASSERT_TRUE(wide.has_value());
  const os::win32::WideElevationRequest& request = *wide;
  EXPECT_EQ(request.file, L"C:\\Program Files\\J\u00FCrgen\\x.exe");
  const SHELLEXECUTEINFOW info = os::win32::ShellRequest(request);
  EXPECT_EQ(sizeof info, 112u);
  EXPECT_EQ(info.cbSize, 112u);
  EXPECT_EQ(info.fMask, 0x40u);
  EXPECT_EQ(info.hwnd, nullptr);
  EXPECT_EQ(info.lpVerb, request.verb.c_str());
  EXPECT_EQ(info.lpFile, request.file.c_str());
  EXPECT_EQ(info.lpParameters, request.parameters.c_str());
  EXPECT_EQ(info.lpDirectory, request.directory.c_str());
  EXPECT_EQ(info.nShow, 0);
  EXPECT_EQ(info.hInstApp, nullptr);
  EXPECT_EQ(info.lpIDList, nullptr);
  EXPECT_EQ(info.lpClass, nullptr);
  EXPECT_EQ(info.hkeyClass, nullptr);
  EXPECT_EQ(info.dwHotKey, 0u);
  EXPECT_EQ(info.hIcon, nullptr);
  EXPECT_EQ(info.hProcess, nullptr);
}

TEST(LazyProc, FindsTheShellEntryPointOnce) {
  os::win32::LazyProc proc(L"shell32.dll", "ShellExecuteExW");
  const FARPROC first = proc.Find();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(proc.Find(), first);
  EXPECT_EQ(first, GetProcAddress(GetModuleHandleW(L"shell32.dll"), "ShellExecuteExW"));
}

TEST(LazyProc, MissingLibraryOrEntryPointStops) {
  os::win32::LazyProc noLibrary(L"tolvane-no-such-library.dll", "Anything");
  EXPECT_EQ(FaultOf([&] { noLibrary.Find(); }),
            "Failed to load tolvane-no-such-library.dll: " + util::Error::FromSystem(ERROR_MOD_NOT_FOUND).Message());
  os::win32::LazyProc noProc(L"shell32.dll", "TolvaneNoSuchProcedure");
  EXPECT_EQ(FaultOf([&] { noProc.Find(); }), "Failed to find TolvaneNoSuchProcedure procedure in shell32.dll: " +
                                                 util::Error::FromSystem(ERROR_PROC_NOT_FOUND).Message());
}

// Only the system directory is searched: a library of that name in the
// current directory or beside the program is not loaded.
TEST(LazyProc, LoadsFromTheSystemDirectoryOnly) {
  testing_support::TempDir dir;
  const std::wstring copy = (dir.path() / L"tolvane-copied.dll").wstring();
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), copy.c_str(), FALSE));
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().wstring().c_str()));
  os::win32::LazyProc proc(L"tolvane-copied.dll", "GetFileVersionInfoW");
  const std::string fault = FaultOf([&] { proc.Find(); });
  SetCurrentDirectoryW(old);
  EXPECT_EQ(fault.rfind("Failed to load tolvane-copied.dll: ", 0), 0u) << fault;
}

// ShellExecuteEx with "runas" starts the program in the request's
// directory, the process is waited for and its exit code comes back.
TEST(RunElevated, StartsWaitsAndGivesTheExitCode) {
  testing_support::TempDir dir;
  const std::string exe = testing_support::ElevatedFixture();
  // The fixture ends with 3 on a command line that is not an elevated one.
  const auto r = os::RunElevated({"runas", exe, "not elevated", dir.path().string()});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 3u);
  const auto real = os::RunElevated({"runas", testing_support::ExecutableUnderTest(), "", dir.path().string()});
  ASSERT_TRUE(real.has_value()) << real.error().Message();
  EXPECT_EQ(*real, 1u);  // no command word
}

// A program, a directory and parameters outside ASCII (a user's name in
// the temporary-files path) reach the shell unchanged.
TEST(RunElevated, PathsOutsideAscii) {
  testing_support::TempDir dir;
  const std::filesystem::path place = dir.path() / L"J\u00FCrgen \u00D8st \u4E2D";
  std::filesystem::create_directories(place);
  const std::filesystem::path copy = place / L"fixture \u00E9.exe";
  std::filesystem::copy_file(std::filesystem::path(os::win32::ToWide(testing_support::ElevatedFixture()).value()),
                             copy);
  const auto r = os::RunElevated({"runas", os::win32::FromWide(copy.wstring()), "not elevated \xC3\xA9",
                                  os::win32::FromWide(place.wstring())});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 3u);
  const auto nul = os::RunElevated({"runas", std::string("a\0b", 3), "", os::win32::FromWide(place.wstring())});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "invalid argument");
}

TEST(RunElevated, ShellErrorsCarryTheSystemCode) {
  testing_support::TempDir dir;
  const auto r = os::RunElevated({"runas", (dir.path() / "missing.exe").string(), "", dir.path().string()});
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().Code().has_value());
  EXPECT_EQ(r.error().Message(), "syscall ShellExecuteEx: " + util::Error::FromSystem(*r.error().Code()).Message());
}

// The whole road: Call, the private directory, ShellExecuteEx "runas" on
// the real executable and on the fixture (started in the system folder),
// their files, the directory gone.
TEST(RunElevated, CallThroughTheShell) {
  testing_support::TempDir tmp;
  const std::filesystem::path base = tmp.path() / "Local Temp";
  std::filesystem::create_directory(base);
  const testing_support::ScopedEnv env("TMP", base.string());
  std::string executable = testing_support::ExecutableUnderTest();
  elevator::RemoteSystem system = elevator::ProductRemoteSystem();
  system.isAdmin = [] { return false; };  // Wine's user opens the disk: it counts as an administrator
  system.executable = [&] { return executable; };

  // doInstall of the real executable, kept from changing the machine by a
  // document that is not a record.
  const auto installed = elevator::callRunnerRemote(system, "tolvane-runas/windows.doInstall", "[]");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), "json: cannot decode array into a record");
  EXPECT_TRUE(std::filesystem::is_empty(base));

  executable = testing_support::ElevatedFixture();
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(tmp.path().wstring().c_str()));
  const elevator::Callable<fixture::EchoArgs, fixture::EchoResult> echo{fixture::kEcho};
  const auto echoed = echo.Call(fixture::EchoArgs{"\xC3\xA9t\xC3\xA9 \"x\"", 4}, system);
  SetCurrentDirectoryW(old);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  EXPECT_EQ(echoed->text, "\xC3\xA9t\xC3\xA9 \"x\"");
  EXPECT_EQ(echoed->doubled, 8);
  // The elevated instance starts in the system folder, not in the one the
  // caller stands in (which it would hold).
  wchar_t system32[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system32, MAX_PATH), 0u);
  EXPECT_EQ(echoed->directory, os::win32::FromWide(system32));
  EXPECT_NE(echoed->directory, tmp.path().string());
  EXPECT_TRUE(std::filesystem::is_empty(base));
}

TEST(ExchangeFiles, ReadOnlyOnlyWithoutTheOwnersWriteBit) {
  testing_support::TempDir dir;
  const struct {
    unsigned perm;
    bool readOnly;
  } cases[] = {{0600, false}, {0644, false}, {0444, true}, {0400, true}};
  for (const auto& c : cases) {
    const std::string file = (dir.path() / ("f" + std::to_string(c.perm))).string();
    ASSERT_TRUE(os::WriteWholeFile(file, "data", c.perm).has_value());
    const DWORD attrs = GetFileAttributesW(os::win32::ToWide(file)->c_str());
    EXPECT_EQ((attrs & FILE_ATTRIBUTE_READONLY) != 0, c.readOnly) << c.perm;
    EXPECT_EQ(testing_support::ReadFileBytes(file), "data");
  }
  os::RemoveTree(dir.path().string());  // read-only files go too
  EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

TEST(ExchangeFiles, UserTempDirectory) {
  const struct {
    std::string tmp;
    std::string expected;
  } cases[] = {
      {"C:\\", "C:\\"},
      {"C:\\Users\\A B\\Temp\\", "C:\\Users\\A B\\Temp"},
      {"C:\\Users\\A B\\Temp", "C:\\Users\\A B\\Temp"},
  };
  for (const auto& c : cases) {
    const testing_support::ScopedEnv env("TMP", c.tmp);
    EXPECT_EQ(os::UserTempDirectory().value_or("<error>"), c.expected);
  }
}

// The private directory: created once, never reused; on Windows its DACL is
// protected and names only the user, SYSTEM and Administrators.
TEST(ExchangeFiles, PrivateDirectory) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "tolvane-runas-1").string();
  ASSERT_EQ(os::CreatePrivateDirectory(path).value_or(false), true);
  EXPECT_EQ(os::CreatePrivateDirectory(path).value_or(true), false);
  const auto missing = os::CreatePrivateDirectory((dir.path() / "a" / "b").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "mkdir " + (dir.path() / "a" / "b").string() + ": " +
                                           util::Error::FromSystem(ERROR_PATH_NOT_FOUND).Message());
  const auto access = os::DescribeAccess(path);
  ASSERT_TRUE(access.has_value()) << access.error().Message();
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not keep file security descriptors; read back: " << *access;
  const std::string dacl = access->substr(access->find("D:"));
  EXPECT_EQ(dacl.rfind("D:P(A;OICI;FA;;;S-1-5-", 0), 0u) << dacl;
  EXPECT_NE(dacl.find("(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::string::npos) << dacl;
  EXPECT_EQ(std::count(dacl.begin(), dacl.end(), '('), 3) << dacl;
}

// The elevated instance works in the exchange directory through the
// handle it holds. The user swaps the folder during the call for a way into
// another folder: Windows refuses to rename the held folder, so there the
// user empties it and makes it a junction itself; Wine renames even a held
// folder, so there a directory link takes its place. Either way the result
// and error files are written and replaced in the held folder, never
// through the link in the folder it leads to.
TEST(ExchangeFiles, HeldDirectoryIsNotLeftThroughASwap) {
  testing_support::TempDir tmp;
  const auto dir = tmp.path() / "tolvane-runas-5";
  const auto moved = tmp.path() / "moved";
  const auto victim = tmp.path() / "victim";
  std::filesystem::create_directory(victim);
  ASSERT_EQ(os::CreatePrivateDirectory(dir.string()).value_or(false), true);
  ASSERT_TRUE(os::WriteWholeFile((dir / "parameters.json").string(), "{}", 0600).has_value());
  auto exchange = os::ExchangeDirectory::Open(dir.string());
  ASSERT_TRUE(exchange.has_value()) << exchange.error().Message();
  EXPECT_EQ(exchange->ReadFile("parameters.json").value_or("<error>"), "{}");
  // An error file that stands in the victim folder must stay as it is.
  ASSERT_TRUE(os::WriteWholeFile((victim / "error.txt").string(), "the victim's", 0644).has_value());
  bool swapped = false;
  std::filesystem::path held = dir;
  if (MoveFileW(dir.c_str(), moved.c_str())) {
    held = moved;
    swapped = testing_support::MakeDirectoryLink(dir, victim);
  } else {
    swapped = DeleteFileW((dir / "parameters.json").c_str()) && testing_support::MakeJunction(dir, victim);
  }
  if (!swapped) GTEST_SKIP() << "no directory link or junction could be made here: " << GetLastError();
  ASSERT_TRUE(exchange->WriteFile("result.json", "{\"r\":1}", 0644).has_value());
  ASSERT_TRUE(exchange->WriteFile("error.txt", "elevated", 0644).has_value());
  EXPECT_FALSE(std::filesystem::exists(victim / "result.json")) << "written through the link";
  EXPECT_EQ(testing_support::ReadFileBytes((victim / "error.txt").string()), "the victim's")
      << "replaced through the link";
  // What was written is the held folder's own (under Wine, read by its new
  // path: Wine keeps a handle's old path and reads a file opened relative
  // to a renamed folder's handle through it).
  if (held == moved) {
    EXPECT_EQ(testing_support::ReadFileBytes((moved / "result.json").string()), "{\"r\":1}");
    EXPECT_EQ(testing_support::ReadFileBytes((moved / "error.txt").string()), "elevated");
  } else {
    EXPECT_EQ(exchange->ReadFile("result.json").value_or("<error>"), "{\"r\":1}");
    EXPECT_EQ(exchange->ReadFile("error.txt").value_or("<error>"), "elevated");
  }
  RemoveDirectoryW(dir.c_str());  // the link or junction itself
}

// Entries are opened, read and replaced relative to the held directory;
// a read-only leftover is replaced too, a directory is refused as a file.
TEST(ExchangeFiles, EntriesOfTheHeldDirectory) {
  testing_support::TempDir tmp;
  const auto dir = tmp.path() / "tolvane-runas-6";
  ASSERT_EQ(os::CreatePrivateDirectory(dir.string()).value_or(false), true);
  ASSERT_TRUE(os::WriteWholeFile((dir / "result.json").string(), "old", 0444).has_value());
  std::filesystem::create_directory(dir / "sub");
  auto exchange = os::ExchangeDirectory::Open(dir.string());
  ASSERT_TRUE(exchange.has_value()) << exchange.error().Message();
  ASSERT_TRUE(exchange->WriteFile("result.json", "new", 0644).has_value());
  EXPECT_EQ(exchange->ReadFile("result.json").value_or("<error>"), "new");
  EXPECT_EQ(GetFileAttributesW((dir / "result.json").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  const auto sub = exchange->ReadFile("sub");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Message().rfind("open " + (dir / "sub").string() + ": ", 0), 0u) << sub.error().Message();
  const auto missing = exchange->ReadFile("none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "none").string() + ": " + util::Error::FromSystem(ERROR_FILE_NOT_FOUND).Message());
}

}  // namespace
