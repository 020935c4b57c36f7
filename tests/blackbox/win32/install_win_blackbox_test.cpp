// install and uninstall through the service control manager and the
// registry (Wine's, under Wine), into a folder of the test. The product's daemon cannot serve under Wine (no AF_UNIX
// sockets, and Wine runs services in session 1, so `daemon` refuses with
// "not a service"); the tests that need a running service therefore copy
// the test service (tests/service, mode `daemon`) in the product's place,
// through the source that InstallSystem opens. Wine's services live in the prefix
// that every test shares: each test leaves no service, key or file behind.
#include <gtest/gtest.h>
#include <windows.h>
// The shell's own definition of FOLDERID_ProgramFiles, not the product's.
#include <initguid.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/directories.h"
#include "app/install.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system_error.h"
#include "os/win32/wide_win.h"
#include "support/corpora.h"
#include "support/env.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tolvane-runas";

std::wstring Wide(const std::string& s) { return *os::win32::ToWide(s); }
std::string Narrow(const wchar_t* s) { return s == nullptr ? std::string() : os::win32::FromWide(s); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SourceKeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// What the service control manager holds about the service "tolvane-runas".
struct Installed {
  DWORD openError = 0;  // of OpenServiceW; 0 when it is there
  DWORD type = 0, start = 0, errorControl = 0, tag = 0;
  std::string commandLine, group, dependencies, account, displayName, description;
  DWORD state = 0, pid = 0;
};

Installed Inspect() {
  Installed out;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    out.openError = GetLastError();
    return out;
  }
  SC_HANDLE service = OpenServiceW(scm, L"tolvane-runas", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    out.openError = GetLastError();
    CloseServiceHandle(scm);
    return out;
  }
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  if (QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), buf.size(), &needed)) {
    const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    out.type = c->dwServiceType;
    out.start = c->dwStartType;
    out.errorControl = c->dwErrorControl;
    out.tag = c->dwTagId;
    out.commandLine = Narrow(c->lpBinaryPathName);
    out.group = Narrow(c->lpLoadOrderGroup);
    out.dependencies = Narrow(c->lpDependencies);
    out.account = Narrow(c->lpServiceStartName);
    out.displayName = Narrow(c->lpDisplayName);
  }
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buf.data(), buf.size(), &needed)) {
    out.description = Narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data())->lpDescription);
  }
  SERVICE_STATUS_PROCESS status{};
  if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                           &needed)) {
    out.state = status.dwCurrentState;
    out.pid = status.dwProcessId;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return out;
}

// A registry value of the source key: its type and bytes.
std::pair<DWORD, std::vector<BYTE>> SourceValue(const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSourceKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return {0, {}};
  }
  std::vector<BYTE> data(size);
  RegGetValueW(HKEY_LOCAL_MACHINE, kSourceKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
  data.resize(size);
  return {type, data};
}

std::vector<BYTE> Dword(DWORD v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
std::vector<BYTE> Utf16WithNul(const std::wstring& s) {
  const BYTE* p = reinterpret_cast<const BYTE*>(s.c_str());
  return std::vector<BYTE>(p, p + (s.size() + 1) * sizeof(wchar_t));
}

bool ProcessEnded(DWORD pid) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return true;
  const bool ended = WaitForSingleObject(p, 30000) == WAIT_OBJECT_0;
  CloseHandle(p);
  return ended;
}

class InstallUnderWine : public ::testing::Test {
 protected:
  InstallUnderWine() : programFiles_(dir_.path() / "Program Files") {
    const std::string directory = testing_support::HostPath((programFiles_ / "tolvane-runas").string());
    system_.source = testing_support::HostPath(TOLVANE_TEST_SERVICE);
    system_.openSource = [this] { return os::File::Open(system_.source); };
    system_.directory = directory;
    system_.installedFile = directory + "\\tolvane-runas.exe";
    // Whatever an earlier run left.
    (void)app::uninstall(system_);
  }
  ~InstallUnderWine() override { (void)app::uninstall(system_); }

  testing_support::TempDir dir_;
  fs::path programFiles_;
  app::InstallSystem system_;
};

// The Program Files known folder as the shell gives it (under Wine the
// prefix's C:\Program Files).
std::string KnownProgramFiles() {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path);
  const std::string folder = SUCCEEDED(result) ? Narrow(path) : std::string();
  CoTaskMemFree(path);
  return folder;
}

// The product's install directory is the known folder's, whatever the
// process's ProgramFiles says (a user can set it in HKCU\Environment, and
// the elevated `install` starts with the user's environment).
TEST_F(InstallUnderWine, InstallDirectoryIsTheKnownFoldersNotTheVariables) {
  const std::string known = KnownProgramFiles();
  ASSERT_FALSE(known.empty());
  EXPECT_EQ(os::SystemProgramFilesFolder(), known);
  const std::string elsewhere = testing_support::HostPath(programFiles_.string());
  ASSERT_NE(known, elsewhere);
  testing_support::ScopedEnv env("ProgramFiles", elsewhere);
  ASSERT_EQ(os::Getenv("ProgramFiles"), elsewhere);
  const std::string expected = known + "\\tolvane-runas";
  EXPECT_EQ(common::ComputeInstallDirectory(os::NativePathDefaults(), os::Getenv, os::SystemProgramFilesFolder),
            expected);
  EXPECT_EQ(common::InstallDirectory(), expected);
}

TEST_F(InstallUnderWine, InstallReinstallUninstall) {
  // Nothing installed: the removal succeeds and changes nothing.
  ASSERT_EQ(Inspect().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(Inspect().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(SourceKeyExists());

  // Install on a clean prefix.
  util::Result<void> result = app::install(system_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(system_.directory, testing_support::HostPath((programFiles_ / "tolvane-runas").string()));
  Installed s = Inspect();
  ASSERT_EQ(s.openError, 0u);
  EXPECT_EQ(s.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(s.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  // The directory holds a space: the path is quoted.
  EXPECT_EQ(s.commandLine, "\"" + system_.installedFile + "\" daemon");
  EXPECT_EQ(s.group, "");
  EXPECT_EQ(s.tag, 0u);
  EXPECT_EQ(s.dependencies, "");
  EXPECT_EQ(s.account, "LocalSystem");
  EXPECT_EQ(s.displayName, "Tolvane Runas");
  EXPECT_EQ(s.description, "Privileged runner for Tolvane.");
  EXPECT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
  const std::string program = ReadAll(system_.source);
  ASSERT_FALSE(program.empty());
  EXPECT_TRUE(ReadAll(system_.installedFile) == program) << "the copy differs";
  EXPECT_EQ(GetFileAttributesW(Wide(system_.installedFile).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(SourceValue(L"CustomSource"), std::make_pair(DWORD(REG_DWORD), Dword(1)));
  EXPECT_EQ(SourceValue(L"EventMessageFile"),
            std::make_pair(DWORD(REG_EXPAND_SZ), Utf16WithNul(L"%SystemRoot%\\System32\\EventCreate.exe")));
  EXPECT_EQ(SourceValue(L"TypesSupported"), std::make_pair(DWORD(REG_DWORD), Dword(7)));

  // Install over the running installation: the old service is stopped and
  // everything is made anew.
  const DWORD firstPid = s.pid;
  result = app::install(system_);
  ASSERT_TRUE(result) << result.error().Message();
  s = Inspect();
  EXPECT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(s.pid, firstPid);
  EXPECT_TRUE(ProcessEnded(firstPid));
  EXPECT_TRUE(ReadAll(system_.installedFile) == program);
  EXPECT_TRUE(SourceKeyExists());

  // Uninstall: service, directory and source are gone.
  const DWORD secondPid = s.pid;
  result = app::uninstall(system_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Inspect().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(ProcessEnded(secondPid));
  EXPECT_FALSE(fs::exists(programFiles_ / "tolvane-runas"));
  EXPECT_TRUE(fs::exists(programFiles_));
  EXPECT_FALSE(SourceKeyExists());
}

// The removal step cannot delete the source key: the installation fails at
// the registration with the exact message, before anything else is made.
TEST_F(InstallUnderWine, SourceKeyLeftBehind) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  system_.removeEventSource = [](std::string_view) -> util::Result<void> { return util::Fail("Access is denied."); };
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tolvane-runas registry key already exists");
  EXPECT_EQ(Inspect().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(fs::exists(programFiles_ / "tolvane-runas"));
  EXPECT_TRUE(SourceKeyExists());
  // The product's removal takes the key away.
  system_.removeEventSource = os::RemoveEventLogSource;
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_FALSE(SourceKeyExists());
}

// What MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT registered: the files
// to delete at the next restart ("\??\" and the path, as Windows keeps them).
std::vector<std::wstring> PendingDeletions() {
  std::vector<std::wstring> out;
  DWORD size = 0;
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS) {
    return out;
  }
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr,
                   data.data(), &size) != ERROR_SUCCESS) {
    return out;
  }
  // Pairs of strings: a file, then its new name (empty: delete it); the
  // empty names make this no plain list of non-empty strings.
  std::vector<std::wstring> strings;
  std::wstring current;
  for (std::size_t i = 0; i < size / sizeof(wchar_t); ++i) {
    if (data[i] == L'\0') {
      strings.push_back(current);
      current.clear();
    } else {
      current.push_back(data[i]);
    }
  }
  for (std::size_t i = 0; i + 1 < strings.size() && !strings[i].empty(); i += 2) {
    if (strings[i + 1].empty()) out.push_back(strings[i]);
  }
  return out;
}

// The commands of the real executable, through Call and the elevated
// instance. The child installs into the prefix's own Program Files known
// folder (the test's prefix, cleaned up here) and makes the socket's chain
// under its C:\, with its ProgramFiles and SystemDrive pointed at folders of
// the test (Wine resets ProgramFiles for every new process; Windows hands
// both on). The installed copy is the product itself, whose `daemon`
// refuses to run under Wine (session 1), so Wine's manager gives up on the
// start after its time-out; on Windows the service runs. `install` runs from
// a folder with a non-ASCII name, `uninstall` at the end from the installed
// copy, as the Start menu starts it.
TEST_F(InstallUnderWine, CommandsOfTheExecutable) {
  using testing_support::Spawn;
  const std::string exe = testing_support::ExecutableUnderTest();
  auto command = [&](const std::string& word) { return Spawn(exe, {.args = {word}}); };
  struct Uninstall {
    std::function<void()> run;
    ~Uninstall() { run(); }
  } cleanUp{[&] { (void)command("uninstall"); }};

  testing_support::SpawnResult r = command("uninstall");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Inspect().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  // A copy of the executable in a folder with a non-ASCII name, run from
  // there (its current directory too).
  const fs::path folder = dir_.path() / fs::path(u8"J\u00fcrgen \u65e5\u672c");
  fs::create_directories(folder);
  const fs::path copy = folder / "tolvane-runas.exe";
  fs::copy_file(exe, copy);
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(folder.wstring().c_str()));
  ASSERT_TRUE(os::RemoveAll("C:\\Run"));
  // A SystemDrive of the user's, too: neither variable moves what install
  // makes.
  const fs::path userDrive = dir_.path() / "user-drive";
  fs::create_directories(userDrive);
  r = Spawn(os::win32::FromWide(copy.wstring()),
            {.args = {"install"},
             .env = {{"ProgramFiles", testing_support::HostPath(programFiles_.string())},
                     {"SystemDrive", testing_support::HostPath(userDrive.string())}}});
  SetCurrentDirectoryW(previous);
  if (r.status != 0) {
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, os::SystemErrorText(ERROR_SERVICE_REQUEST_TIMEOUT) + "\n");
  }
  const Installed s = Inspect();
  ASSERT_EQ(s.openError, 0u);
  const std::string suffix = "\\tolvane-runas\\tolvane-runas.exe\" daemon";
  ASSERT_GT(s.commandLine.size(), suffix.size() + 1) << s.commandLine;
  EXPECT_EQ(s.commandLine.substr(s.commandLine.size() - suffix.size()), suffix) << s.commandLine;
  const std::string installed = s.commandLine.substr(1, s.commandLine.size() - 1 - std::string(" daemon").size() - 1);
  EXPECT_EQ(installed, KnownProgramFiles() + "\\tolvane-runas\\tolvane-runas.exe");
  EXPECT_TRUE(ReadAll(installed) == ReadAll(exe)) << "the copy differs: " << installed;
  EXPECT_TRUE(SourceKeyExists());
  // The socket's chain is the system drive's, never one below the folder
  // the install was started in.
  EXPECT_TRUE(fs::is_directory(fs::path(L"C:\\Run\\tolvane-runas")));
  EXPECT_FALSE(fs::exists(folder / "Run"));
  EXPECT_TRUE(fs::is_empty(userDrive));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "install made files in "
                                                                                         << folder.string();

  // Uninstall run by the installed copy itself: its running image is set
  // aside and left for the restart to delete; nothing stays in the
  // installation. (Wine lets a running image be deleted, so the set-aside
  // file and its registration are what show the Windows behaviour here.)
  r = Spawn(installed, {.args = {"uninstall"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Inspect().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  const fs::path installDir = fs::path(*os::win32::ToWide(installed)).parent_path();
  EXPECT_FALSE(fs::exists(installDir)) << installDir.string();
  EXPECT_FALSE(SourceKeyExists());
  std::vector<std::wstring> setAside;
  for (const std::wstring& pending : PendingDeletions()) {
    if (pending.find(L"\\tolvane-runas-") != std::wstring::npos && pending.ends_with(L".exe.removed")) {
      setAside.push_back(pending);
    }
  }
  ASSERT_EQ(setAside.size(), 1u) << "the set-aside copy is registered for deletion at the restart";
  ASSERT_EQ(setAside[0].rfind(L"\\??\\", 0), 0u);
  const std::wstring aside = setAside[0].substr(4);
  EXPECT_TRUE(ReadAll(os::win32::FromWide(aside)) == ReadAll(exe));
  // What the restart would do, so that the prefix stays clean.
  EXPECT_TRUE(DeleteFileW(aside.c_str()));
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                     L"PendingFileRenameOperations");
  EXPECT_TRUE(os::RemoveAll("C:\\Run"));
}

}  // namespace
