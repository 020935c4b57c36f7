/*
 * Runs server::CompleteEnvironment over a table of lists and compares the whole result, so the
 * order of the entries counts as much as their content.
 */
#include <gtest/gtest.h>

#include "server/environ.h"

namespace {

using Env = std::vector<std::string>;

TEST(CompleteEnvironment, Rules) {
  // True makes names compare without regard to case, and the path becomes SYSTEMROOT at the end of
  // a list that lacks it.
  const server::EnvironmentRules win{true, std::string("C:\\Windows")};
  const server::EnvironmentRules posix{false, std::nullopt};
  // A repeated name keeps its last position: A=1, B=2, a=3 gives B=2, a=3.
  const struct {
    const char* name;
    Env in;
    server::EnvironmentRules rules;
    Env out;
  } cases[] = {
      {"appended CHANNEL replaces the service's own", {"Path=C:\\x", "channel=7", "CHANNEL=12"}, win,
       {"Path=C:\\x", "CHANNEL=12", "SYSTEMROOT=C:\\Windows"}},
      {"last occurrence wins without regard to case", {"A=1", "B=2", "a=3"}, win,
       {"B=2", "a=3", "SYSTEMROOT=C:\\Windows"}},
      {"an existing SystemRoot is kept", {"SystemRoot=D:\\Win", "X=1"}, win, {"SystemRoot=D:\\Win", "X=1"}},
      {"drive entries keep their leading '='", {"=C:=C:\\a", "=D:=D:\\", "=C:=C:\\b"}, win,
       {"=D:=D:\\", "=C:=C:\\b", "SYSTEMROOT=C:\\Windows"}},
      {"Linux names are case-sensitive", {"A=1", "a=2", "A=3", "CHANNEL=4"}, posix, {"a=2", "A=3", "CHANNEL=4"}},
      {"an entry without '=' is a name of its own", {"ODD", "ODD=1"}, posix, {"ODD=1"}},
      {"empty list", {}, posix, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(server::CompleteEnvironment(c.in, c.rules), c.out) << c.name;
}

}  // namespace
