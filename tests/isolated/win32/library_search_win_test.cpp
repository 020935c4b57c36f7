// The process-wide rule of the start-up: once
// os::LoadLibrariesFromSystemDirectoryOnly has run, a library loaded by name
// is not taken from beside the executable nor from the current directory.
// In a process of its own: the rule holds for the rest of the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "os/process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

fs::path OwnFolder() {
  std::vector<wchar_t> name(32768);
  const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  return fs::path(std::wstring(name.data(), n)).parent_path();
}

// A copy of a system DLL under a name of the test's own, as a planted DLL.
void Plant(const fs::path& where) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), where.wstring().c_str(), FALSE))
      << GetLastError();
}

TEST(LibrarySearch, NothingBesideTheExecutableNorInTheCurrentDirectoryLoads) {
  testing_support::TempDir current;
  const struct {
    const wchar_t* name;
    fs::path place;
  } planted[] = {
      {L"tolvane-beside-executable.dll", OwnFolder() / L"tolvane-beside-executable.dll"},
      {L"tolvane-in-current-directory.dll", current.path() / L"tolvane-in-current-directory.dll"},
  };
  wchar_t old[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, old), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(current.path().wstring().c_str()));
  for (const auto& p : planted) Plant(p.place);

  // Found by the default search: the planted files are where it looks.
  for (const auto& p : planted) {
    const HMODULE found = LoadLibraryW(p.name);
    EXPECT_NE(found, nullptr) << fs::path(p.name).string();
    if (found != nullptr) FreeLibrary(found);
  }

  ASSERT_TRUE(os::LoadLibrariesFromSystemDirectoryOnly().has_value());
  for (const auto& p : planted) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(p.name), nullptr) << fs::path(p.name).string();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  // A system DLL by name still loads.
  EXPECT_NE(LoadLibraryW(L"version.dll"), nullptr);

  SetCurrentDirectoryW(old);
  for (const auto& p : planted) DeleteFileW(p.place.wstring().c_str());
}

}  // namespace
