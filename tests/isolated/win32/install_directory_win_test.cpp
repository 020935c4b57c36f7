// The install directory's first calls: the start-up's InitDirectories leaves
// the shell unloaded, the first InstallDirectory loads it, and first calls
// on several threads at once all get the one value, the known folder's. In
// a process of its own: nothing has asked for the directory before.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/directories.h"
#include "os/path_defaults.h"
#include "support/env.h"
#include "support/start_line.h"

namespace {

bool Loaded(const wchar_t* library) { return GetModuleHandleW(library) != nullptr; }

TEST(InstallDirectoryFirstCalls, LoadTheShellOnceAndAgree) {
  ASSERT_FALSE(Loaded(L"shell32.dll")) << "the shell was loaded before the test";
  ASSERT_FALSE(Loaded(L"ole32.dll")) << "ole32 was loaded before the test";
  // A user's variable, which the install directory does not follow.
  testing_support::ScopedEnv env("ProgramFiles", "C:\\users\\Public\\pf");
  common::InitDirectories();
  EXPECT_FALSE(Loaded(L"shell32.dll")) << "InitDirectories loaded the shell";

  constexpr int kThreads = 4;
  testing_support::StartLine start(kThreads);
  std::vector<const std::string*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.ArriveAndWait();
      seen[i] = &common::InstallDirectory();
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(Loaded(L"shell32.dll"));
  EXPECT_TRUE(Loaded(L"ole32.dll"));
  const std::optional<std::string> folder = os::SystemProgramFilesFolder();
  ASSERT_TRUE(folder.has_value());
  for (const std::string* s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, seen[0]) << "one value for the process";
    EXPECT_EQ(*s, *folder + "\\tolvane-runas");
  }
}

}  // namespace
