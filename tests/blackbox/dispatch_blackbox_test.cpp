// The built executable, run as a child process: exit statuses and the exact
// bytes it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr const char* kProgram = "tolvane-runas.exe";
#else
constexpr bool kWindows = false;
constexpr const char* kProgram = "tolvane-runas";
#endif

using testing_support::ExecutableUnderTest;
using testing_support::Spawn;
using testing_support::SpawnOptions;

TEST(Executable, NoCommandWordGivesStatusOneAndNoOutput) {
  const auto r = Spawn(ExecutableUnderTest(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Executable, UnknownWords) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"EXEC"}, "unknown command EXEC\n"},
      {{"Exec", "prog"}, "unknown command Exec\n"},
      {{""}, "unknown command \n"},
      {{"two words", "x"}, "unknown command two words\n"},
      {{"elevate"}, "unknown command elevate\n"},
      // Non-ASCII error text with standard error on a file: its UTF-8 bytes.
      {{"\xC3\xA9t\xC3\xA9-\xE2\x82\xAC"}, "unknown command \xC3\xA9t\xC3\xA9-\xE2\x82\xAC\n"},
  };
  for (const auto& c : cases) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{c.args});
    EXPECT_EQ(r.status, 128) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// help, --help and -h (and /? on Windows): the usage on standard output, 0,
// every command in one line, the exit statuses, the service's log.
TEST(Executable, HelpWordsPrintTheUsage) {
  std::vector<std::string> words{"help", "--help", "-h"};
  if (kWindows) words.push_back("/?");
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{word}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string("usage: ") + kProgram + " COMMAND", 0), 0u) << r.out;
    for (const char* line : {"\n  exec PROGRAM [ARGUMENTS...]  ", "\n  install  ", "\n  uninstall  ",
                             "\n  is-installed  ", "\n  version  ", "\n  local-daemon  ", "\n  daemon  ",
                             "\n  128  ", "\nService log: "}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
  }
  // Elsewhere "/?" is a word like any other.
  if (!kWindows) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{"/?"}});
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, "unknown command /?\n");
  }
}

// COMMAND --help prints that command's usage and does nothing else: an
// install or uninstall asked for its usage changes nothing (as root, or
// under Wine, it would otherwise install).
TEST(Executable, CommandHelpDoesNothingElse) {
  testing_support::TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  const std::filesystem::path units = dir.path() / "units";
  std::filesystem::create_directories(units);
  for (const std::string command : {"install", "uninstall", "daemon", "local-daemon", "exec", "run", "is-installed"}) {
    for (const std::string word : {"--help", "-h"}) {
      SCOPED_TRACE(command + " " + word);
      SpawnOptions o{{command, word}};
      o.env = {{"ProgramFiles", root.string()}, {"SystemDrive", root.string()},
               {"TOLVANE_UNIT_DIRECTORY", units.string()}};
      const auto r = Spawn(ExecutableUnderTest(), o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind(std::string("usage: ") + kProgram + " " + command, 0), 0u) << r.out;
      // One command's usage, not the list.
      EXPECT_EQ(r.out.find("Commands:"), std::string::npos) << r.out;
      EXPECT_FALSE(std::filesystem::exists(root)) << "something was made under " << root;
      EXPECT_TRUE(std::filesystem::is_empty(units));
    }
  }
  // help COMMAND is the same text.
  const auto viaHelp = Spawn(ExecutableUnderTest(), SpawnOptions{{"help", "install"}});
  const auto viaWord = Spawn(ExecutableUnderTest(), SpawnOptions{{"install", "-h"}});
  EXPECT_EQ(viaHelp.status, 0);
  EXPECT_EQ(viaHelp.out, viaWord.out);
}

// --version is version; words that only look like help keep their answer.
TEST(Executable, VersionAliasAndLookalikes) {
  const auto version = Spawn(ExecutableUnderTest(), SpawnOptions{{"version"}});
  const auto dashed = Spawn(ExecutableUnderTest(), SpawnOptions{{"--version"}});
  EXPECT_EQ(dashed.status, 0);
  EXPECT_EQ(dashed.out, version.out);
  EXPECT_EQ(dashed.out.rfind("tolvane-runas ", 0), 0u) << dashed.out;
  for (const std::string word : {"HELP", "-help", "--Help", "--h", "-V", "?", "/h"}) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{word}});
    EXPECT_EQ(r.status, 128) << word;
    EXPECT_EQ(r.err, "unknown command " + word + "\n");
    EXPECT_EQ(r.out, "");
  }
  const auto unknownHelp = Spawn(ExecutableUnderTest(), SpawnOptions{{"help", "nothing"}});
  EXPECT_EQ(unknownHelp.status, 128);
  EXPECT_EQ(unknownHelp.err, "unknown command nothing\n");
}

// Odd environment values choose odd directories, but never a crash: the
// dispatch answers as always.
TEST(Executable, OddEnvironmentValues) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> envs[] = {
      {{"ProgramFiles", ""}, {"SystemDrive", ""}},
      {{"ProgramFiles", std::nullopt}, {"SystemDrive", std::nullopt}},
      {{"ProgramFiles", "\\\\"}, {"SystemDrive", ".."}},
      {{"ProgramFiles", "//x/y/../../../.."}, {"SystemDrive", ":"}},
      {{"ProgramFiles", std::string(40000, 'a')}, {"SystemDrive", "\xC3\xA9\\\\?\\"}},
  };
  for (const auto& env : envs) {
    SpawnOptions o{{"nothing"}};
    o.env = env;
    const auto r = Spawn(ExecutableUnderTest(), o);
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, "unknown command nothing\n");
  }
}

}  // namespace
