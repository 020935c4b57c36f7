// The built executable, run as a child process: exit statuses and the exact
// bytes it writes.
#include <gtest/gtest.h>

#include "support/spawn.h"

namespace {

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
