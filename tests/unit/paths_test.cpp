#include <gtest/gtest.h>

#include <map>

#include "app/directories.h"

namespace {

using os::PathStyle;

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
    EXPECT_EQ(app::JoinPath(PathStyle::Windows, c.elements), c.joined) << c.joined;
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
    EXPECT_EQ(app::JoinPath(PathStyle::Posix, c.elements), c.joined) << c.joined;
  }
}

TEST(CleanPath, EdgeCases) {
  EXPECT_EQ(app::CleanPath(PathStyle::Windows, "C:"), "C:.");
  EXPECT_EQ(app::CleanPath(PathStyle::Windows, "C:\\"), "C:\\");
  EXPECT_EQ(app::CleanPath(PathStyle::Windows, "C:\\a\\"), "C:\\a");
  EXPECT_EQ(app::CleanPath(PathStyle::Windows, "a\\.."), ".");
  EXPECT_EQ(app::CleanPath(PathStyle::Windows, "\\\\server\\share"), "\\\\server\\share");
  EXPECT_EQ(app::CleanPath(PathStyle::Posix, "//a//b//"), "/a/b");
  EXPECT_EQ(app::CleanPath(PathStyle::Posix, "/.."), "/");
  EXPECT_EQ(app::CleanPath(PathStyle::Posix, ""), ".");
}

struct DirCase {
  std::map<std::string, std::string> env;
  std::string install;
  std::string socket;
};

app::Directories Compute(const os::PathDefaults& d, const std::map<std::string, std::string>& env) {
  return app::ComputeDirectories(d, [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ComputeDirectories, WindowsDefaultsAndVariables) {
  const os::PathDefaults d{PathStyle::Windows, "C:\\Program Files", "C:", "\\Run"};
  const DirCase cases[] = {
      {{}, "C:\\Program Files\\tolvane-runas", "C:\\Run\\tolvane-runas"},
      {{{"SystemDrive", "D:"}}, "C:\\Program Files\\tolvane-runas", "D:\\Run\\tolvane-runas"},
      {{{"SystemDrive", ""}, {"ProgramFiles", ""}}, "C:\\Program Files\\tolvane-runas", "C:\\Run\\tolvane-runas"},
      {{{"SystemDrive", "C:\\"}}, "C:\\Program Files\\tolvane-runas", "C:\\Run\\tolvane-runas"},
      {{{"SystemDrive", "X"}}, "C:\\Program Files\\tolvane-runas", "X\\Run\\tolvane-runas"},
      {{{"ProgramFiles", "D:\\Apps\\"}}, "D:\\Apps\\tolvane-runas", "C:\\Run\\tolvane-runas"},
      {{{"ProgramFiles", "\\\\"}, {"SystemDrive", ".."}}, "\\tolvane-runas", "..\\Run\\tolvane-runas"},
  };
  for (const auto& c : cases) {
    const auto dirs = Compute(d, c.env);
    EXPECT_EQ(dirs.install, c.install);
    EXPECT_EQ(dirs.socket, c.socket);
  }
}

TEST(ComputeDirectories, LinuxDefaultsAndVariables) {
  const os::PathDefaults d{PathStyle::Posix, "/opt", "/", "run"};
  const DirCase cases[] = {
      {{}, "/opt/tolvane-runas", "/run/tolvane-runas"},
      {{{"ProgramFiles", ""}, {"SystemDrive", ""}}, "/opt/tolvane-runas", "/run/tolvane-runas"},
      {{{"ProgramFiles", "/tmp/t/pf/"}, {"SystemDrive", "/tmp/t"}}, "/tmp/t/pf/tolvane-runas",
       "/tmp/t/run/tolvane-runas"},
  };
  for (const auto& c : cases) {
    const auto dirs = Compute(d, c.env);
    EXPECT_EQ(dirs.install, c.install);
    EXPECT_EQ(dirs.socket, c.socket);
  }
}

TEST(ComputeDirectories, NativeDefaultsMatchThePlatform) {
  const auto& d = os::NativePathDefaults();
  const auto dirs = Compute(d, {});
  if (d.style == PathStyle::Windows) {
    EXPECT_EQ(dirs.install, "C:\\Program Files\\tolvane-runas");
    EXPECT_EQ(dirs.socket, "C:\\Run\\tolvane-runas");
  } else {
    EXPECT_EQ(dirs.install, "/opt/tolvane-runas");
    EXPECT_EQ(dirs.socket, "/run/tolvane-runas");
  }
}

}  // namespace
