#include <gtest/gtest.h>

#include <map>

#include "common/directories.h"
#include "util/pathrules.h"
#include "support/env.h"

namespace {

using os::PathStyle;

// The elements are views, so they must refer to text that outlives the case, as the string
// literals here do.
struct JoinCase {
  std::vector<std::string_view> elements;
  std::string joined;
};

TEST(JoinPath, WindowsRules) {
  const JoinCase cases[] = {
      {{"C:", "\\Run", "tolvane-runas"}, "C:\\Run\\tolvane-runas"},
      {{"D:", "\\Run", "tolvane-runas"}, "D:\\Run\\tolvane-runas"},
      {{"C:\\", "\\Run", "tolvane-runas"}, "C:\\Run\\tolvane-runas"},
      {{"X", "\\Run", "tolvane-runas"}, "X\\Run\\tolvane-runas"},
      {{"C:\\Program Files", "tolvane-runas"}, "C:\\Program Files\\tolvane-runas"},
      {{"D:\\Apps\\", "tolvane-runas"}, "D:\\Apps\\tolvane-runas"},
      {{"D:/Apps//x/", "tolvane-runas"}, "D:\\Apps\\x\\tolvane-runas"},
      {{"C:", "tolvane-runas"}, "C:tolvane-runas"},
      {{"", "", "a", "", "b"}, "a\\b"},
      {{"", ""}, ""},
      {{"C:\\a\\.\\b\\..\\c", "d"}, "C:\\a\\c\\d"},
      {{"C:\\..\\..", "x"}, "C:\\x"},
      {{"..\\a", "..", "..", "b"}, "..\\..\\b"},
      {{"\\\\server\\share", "x"}, "\\\\server\\share\\x"},
      {{"//server/share/", "..", "x"}, "\\\\server\\share\\x"},
      {{"a", "\\\\b"}, "a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::JoinPath(PathStyle::Windows, c.elements), c.joined) << c.joined;
  }
}

TEST(JoinPath, PosixRules) {
  const JoinCase cases[] = {
      {{"/", "run", "tolvane-runas"}, "/run/tolvane-runas"},
      {{"/opt", "tolvane-runas"}, "/opt/tolvane-runas"},
      {{"/tmp/x/", "run", "tolvane-runas"}, "/tmp/x/run/tolvane-runas"},
      {{"relative", "run"}, "relative/run"},
      {{"/a/./b/../../..", "c"}, "/c"},
      {{"../a", "..", "..", "b"}, "../../b"},
      {{"a\\b", "c"}, "a\\b/c"},
      {{"", "", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::JoinPath(PathStyle::Posix, c.elements), c.joined) << c.joined;
  }
}

TEST(CleanPath, EdgeCases) {
  EXPECT_EQ(common::CleanPath(PathStyle::Windows, "C:"), "C:.");
  EXPECT_EQ(common::CleanPath(PathStyle::Windows, "C:\\"), "C:\\");
  EXPECT_EQ(common::CleanPath(PathStyle::Windows, "C:\\a\\"), "C:\\a");
  EXPECT_EQ(common::CleanPath(PathStyle::Windows, "a\\.."), ".");
  EXPECT_EQ(common::CleanPath(PathStyle::Windows, "\\\\server\\share"), "\\\\server\\share");
  EXPECT_EQ(common::CleanPath(PathStyle::Posix, "//a//b//"), "/a/b");
  EXPECT_EQ(common::CleanPath(PathStyle::Posix, "/.."), "/");
  EXPECT_EQ(common::CleanPath(PathStyle::Posix, ""), ".");
}

using Environment = std::map<std::string, std::string>;

common::EnvironmentLookup Lookup(const Environment& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The root of a drive as the socket's chain takes it: the drive's root
// directory, never the drive-relative bare drive.
TEST(DriveRootOf, DrivesAndOtherPaths) {
  const struct {
    std::string_view path;
    std::optional<std::string> root;
  } cases[] = {
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"D:", "D:\\"},
      {"d:/", "d:\\"},
      {"C:\\Windows", "C:\\"},
      {"E:/WINNT/", "E:\\"},
      {"C:Windows", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\Windows", std::nullopt},
      {"//server/share/", std::nullopt},
      {"\\\\?\\C:\\Windows", std::nullopt},
      {"\\\\.\\C:", std::nullopt},
      {"\\Windows", std::nullopt},
      {"Windows", std::nullopt},
      {"..\\x", std::nullopt},
      {"X", std::nullopt},
      {"1:", std::nullopt},
      {":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::DriveRootOf(c.path), c.root) << c.path;
}

using Chain = std::vector<std::string>;

// The longest paths each system takes, in its own units.
TEST(PathLength, EachSystemsUnitsAndLimit) {
  const struct {
    PathStyle style;
    std::string path;
    std::size_t length;
    bool tooLong;
  } cases[] = {
      {PathStyle::Posix, "/" + std::string(4094, 'a'), 4095, false},
      {PathStyle::Posix, "/" + std::string(4095, 'a'), 4096, true},
      // Bytes on Linux, whatever they encode.
      {PathStyle::Posix, std::string(2000, 'a') + std::string(1000, '\xE2') + "\xC3\xA9", 3002, false},
      {PathStyle::Windows, "C:\\" + std::string(32764, 'a'), 32767, false},
      {PathStyle::Windows, "C:\\" + std::string(32765, 'a'), 32768, true},
      // UTF-16 units: U+00E9 and U+20AC one each, U+1F600 two; an invalid
      // byte one (its U+FFFD).
      {PathStyle::Windows, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF", 5, false},
      {PathStyle::Windows, std::string(3 * 32767, 'a').replace(0, 3 * 32767, 32767, 'a'), 32767, false},
      {PathStyle::Windows, [] {
         std::string s;
         for (int i = 0; i < 16384; ++i) s += "\xF0\x9F\x98\x80";  // 32,768 units in 65,536 bytes
         return s;
       }(), 32768, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::PathLength(c.style, c.path), c.length) << c.path.size();
    EXPECT_EQ(util::PathTooLong(c.style, c.path), c.tooLong) << c.path.size();
  }
  EXPECT_EQ(util::PathLimitText(PathStyle::Posix), "4095 bytes");
  EXPECT_EQ(util::PathLimitText(PathStyle::Windows), "32767 UTF-16 units");
}

// Windows: the root is the root directory of the system's own drive, from
// the system's Windows folder; SystemDrive (which a user may set for the
// environment of an elevated install) and ProgramFiles change nothing.
TEST(ComputeDirectories, WindowsRootIsTheSystemDrivesRoot) {
  os::PathDefaults d{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run"};
  d.systemDriveIsTheSystems = true;
  const struct {
    std::optional<std::string> systemFolder;
    Environment env;
    std::string root;
  } cases[] = {
      {"C:\\Windows", {}, "C:\\"},
      {"D:\\WINDOWS", {}, "D:\\"},
      {"D:\\WINDOWS", {{"SystemDrive", "C:"}}, "D:\\"},
      {"C:\\Windows", {{"SystemDrive", "C:"}}, "C:\\"},
      {"C:\\Windows", {{"SystemDrive", "C:\\"}}, "C:\\"},
      {"C:\\Windows", {{"SystemDrive", "D:"}}, "C:\\"},
      {"C:\\Windows", {{"SystemDrive", "\\\\server\\share"}}, "C:\\"},
      {"C:\\Windows", {{"SystemDrive", "X"}}, "C:\\"},
      {"C:\\Windows", {{"SystemDrive", "C:\\Users\\u\\drive"}, {"ProgramFiles", "D:\\Apps\\"}}, "C:\\"},
      // What the system answers, taken by the same rule.
      {"C:", {}, "C:\\"},
      {"C:\\", {}, "C:\\"},
      {"D:", {{"SystemDrive", "C:"}}, "D:\\"},
      {"\\\\server\\share\\Windows", {{"SystemDrive", "\\\\server\\share"}}, "C:\\"},
      {"Windows", {{"SystemDrive", "Windows"}}, "C:\\"},
      {"C:Windows", {}, "C:\\"},
      {"", {}, "C:\\"},
      {std::nullopt, {{"SystemDrive", "D:"}}, "C:\\"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const auto dirs = common::ComputeDirectories(d, Lookup(c.env), [&] {
      ++calls;
      return c.systemFolder;
    });
    const std::string name = c.systemFolder.value_or("(none)");
    EXPECT_EQ(dirs.socketRoot, c.root) << name;
    EXPECT_EQ(dirs.socket, c.root + "Run\\tolvane-runas") << name;
    EXPECT_EQ(dirs.socketChain, (Chain{c.root + "Run", c.root + "Run\\tolvane-runas"})) << name;
    EXPECT_EQ(calls, 1) << name;
  }
}

// Where the root is the variable's (Linux, and a Windows-style table that
// says so): the lexical rules of SystemDrive, the system's folder unasked.
TEST(ComputeDirectories, RootFromTheVariable) {
  const os::PathDefaults windows{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run"};
  const os::PathDefaults posix{PathStyle::Posix, "/opt", "/", "run"};
  const struct {
    const os::PathDefaults& defaults;
    Environment env;
    std::string root, socket;
  } cases[] = {
      {posix, {}, "/", "/run/tolvane-runas"},
      {posix, {{"ProgramFiles", ""}, {"SystemDrive", ""}}, "/", "/run/tolvane-runas"},
      {posix, {{"ProgramFiles", "/tmp/t/pf/"}, {"SystemDrive", "/tmp/t"}}, "/tmp/t", "/tmp/t/run/tolvane-runas"},
      {windows, {{"SystemDrive", "D:\\tests\\drive"}}, "D:\\tests\\drive", "D:\\tests\\drive\\Run\\tolvane-runas"},
      {windows, {{"SystemDrive", ""}}, "C:", "C:\\Run\\tolvane-runas"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const auto dirs = common::ComputeDirectories(c.defaults, Lookup(c.env), [&] {
      ++calls;
      return std::optional<std::string>("E:\\Windows");
    });
    EXPECT_EQ(dirs.socketRoot, c.root) << c.socket;
    EXPECT_EQ(dirs.socket, c.socket);
    EXPECT_EQ(calls, 0) << c.socket;
  }
}

// The install root: the system's folder where the defaults say the root is
// the system's, whatever ProgramFiles says; ProgramFiles elsewhere.
TEST(ComputeInstallDirectory, SystemFolderOrVariable) {
  os::PathDefaults windows{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run"};
  windows.programFilesIsTheSystems = true;
  const os::PathDefaults windowsVariable{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run"};
  const os::PathDefaults posix{PathStyle::Posix, "/opt", "/", "run"};
  const struct {
    const char* name;
    const os::PathDefaults& defaults;
    Environment env;
    std::optional<std::string> systemFolder;
    std::string install;
    int systemCalls;  // how often the system's folder was asked for
  } cases[] = {
      {"windows: the known folder", windows, {}, "C:\\Program Files", "C:\\Program Files\\tolvane-runas", 1},
      {"windows: another drive's known folder", windows, {}, "E:\\Programme\\", "E:\\Programme\\tolvane-runas", 1},
      {"windows: the variable is ignored", windows, {{"ProgramFiles", "C:\\Users\\u\\pf"}}, "C:\\Program Files",
       "C:\\Program Files\\tolvane-runas", 1},
      {"windows: the variable is ignored when the folder fails", windows, {{"ProgramFiles", "C:\\Users\\u\\pf"}},
       std::nullopt, "C:\\Program Files\\tolvane-runas", 1},
      {"windows: a failed folder gives the default", windows, {}, std::nullopt, "C:\\Program Files\\tolvane-runas", 1},
      {"windows: an empty folder gives the default", windows, {{"ProgramFiles", "D:\\x"}}, "",
       "C:\\Program Files\\tolvane-runas", 1},
      {"windows: the folder's path is cleaned", windows, {}, "D:/Apps//x/", "D:\\Apps\\x\\tolvane-runas", 1},
      {"linux: the default", posix, {}, std::nullopt, "/opt/tolvane-runas", 0},
      {"linux: an empty variable", posix, {{"ProgramFiles", ""}}, std::nullopt, "/opt/tolvane-runas", 0},
      {"linux: the variable", posix, {{"ProgramFiles", "/tmp/t/pf/"}}, std::nullopt, "/tmp/t/pf/tolvane-runas", 0},
      {"linux: the variable, not a system folder", posix, {{"ProgramFiles", "/srv"}}, "/usr/local",
       "/srv/tolvane-runas", 0},
      // The defaults' flag decides, not the path style.
      {"windows style, the root the variable's", windowsVariable, {{"ProgramFiles", "D:\\Apps\\"}}, "C:\\Program Files",
       "D:\\Apps\\tolvane-runas", 0},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const std::string install = common::ComputeInstallDirectory(c.defaults, Lookup(c.env), [&] {
      ++calls;
      return c.systemFolder;
    });
    EXPECT_EQ(install, c.install) << c.name;
    EXPECT_EQ(calls, c.systemCalls) << c.name;
  }
}

TEST(ComputeDirectories, NativeDefaultsMatchThePlatform) {
  const auto& d = os::NativePathDefaults();
  const Environment none;
  const auto dirs = common::ComputeDirectories(d, Lookup(none), os::SystemWindowsFolder);
  const std::string failedFolder = common::ComputeInstallDirectory(d, Lookup(none), [] { return std::nullopt; });
  if (d.style == PathStyle::Windows) {
    EXPECT_TRUE(d.programFilesIsTheSystems);
    EXPECT_TRUE(d.systemDriveIsTheSystems);
    ASSERT_TRUE(os::SystemWindowsFolder().has_value());
    EXPECT_EQ(dirs.socketRoot, util::DriveRootOf(*os::SystemWindowsFolder()));
    EXPECT_EQ(failedFolder, "C:\\Program Files\\tolvane-runas");
    EXPECT_EQ(dirs.socket, "C:\\Run\\tolvane-runas");
  } else {
    EXPECT_FALSE(d.programFilesIsTheSystems);
    EXPECT_FALSE(d.systemDriveIsTheSystems);
    EXPECT_EQ(os::SystemWindowsFolder(), std::nullopt);
    EXPECT_EQ(os::SystemProgramFilesFolder(), std::nullopt);
    EXPECT_EQ(failedFolder, "/opt/tolvane-runas");
    EXPECT_EQ(dirs.socket, "/run/tolvane-runas");
  }
}

// The path the client connects to, as start-up fixes it in a process of
// the defaults. On Windows a SystemDrive of the user's (another drive, a
// folder of theirs) does not move it: the client looks where the service
// listens.
TEST(SocketPath, TheClientsPathWithTheDefaults) {
  const bool windows = os::NativePathDefaults().style == PathStyle::Windows;
  struct Restore {
    ~Restore() { common::InitDirectories(); }
  } restore;
  {
    testing_support::ScopedEnv drive("SystemDrive", std::nullopt);
    common::InitDirectories();
    if (windows) {
      const auto root = util::DriveRootOf(os::SystemWindowsFolder().value_or(""));
      ASSERT_TRUE(root.has_value());
      EXPECT_EQ(common::SocketPath(), *root + "Run\\tolvane-runas\\runas.socket");
    } else {
      EXPECT_EQ(common::SocketPath(), "/run/tolvane-runas/runas.socket");
    }
  }
  if (windows) {
    const std::string expected = common::SocketPath();
    for (const char* value : {"D:", "C:", "C:\\Users\\u\\drive", "\\\\server\\share", "drive"}) {
      testing_support::ScopedEnv drive("SystemDrive", value);
      common::InitDirectories();
      EXPECT_EQ(common::SocketPath(), expected) << value;
      EXPECT_EQ(common::SocketRoot(), expected.substr(0, 3)) << value;
    }
  }
}

}  // namespace
