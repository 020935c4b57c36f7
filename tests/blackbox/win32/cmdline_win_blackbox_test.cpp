// Command lines handed to the executable as they are: the executable splits
// GetCommandLineW itself on Windows (on Linux the words arrive as argv).
#include <gtest/gtest.h>

#include "support/spawn.h"

namespace {

using testing_support::ExecutableUnderTest;
using testing_support::Spawn;
using testing_support::SpawnOptions;

TEST(ExecutableCommandLine, RawLinesAreSplitByTheRules) {
  const struct {
    std::string raw;
    int status;
    std::string err;
  } cases[] = {
      {"", 1, ""},
      {"   \t ", 1, ""},
      {"\"\"", 128, "unknown command \n"},
      {"a\\\\\"b c\" d", 128, "unknown command a\\b c\n"},
      {"\"x\"\"y z", 128, "unknown command x\"y\n"},
      {"\"x\"\"y\" z", 128, "unknown command x\"y z\n"},
      {"EXEC", 128, "unknown command EXEC\n"},
      {"\"unterminated word", 128, "unknown command unterminated word\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.rawArgs = c.raw;
    const auto r = Spawn(ExecutableUnderTest(), o);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.err, c.err) << c.raw;
  }
}

}  // namespace
