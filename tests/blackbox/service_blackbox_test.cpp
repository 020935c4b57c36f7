// The daemon command started by anything but the service manager.
#include <gtest/gtest.h>

#include "support/spawn.h"

namespace {

using testing_support::ExecutableUnderTest;
using testing_support::Spawn;
using testing_support::SpawnOptions;

TEST(DaemonCommand, NotAService) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"plain", {"daemon"}, {{"INVOCATION_ID", std::nullopt}, {"NOTIFY_SOCKET", std::nullopt}}},
      {"further words are ignored", {"daemon", "--service", "x"}, {}},
      // Linux: the variables of a systemd unit, but the parent is not the
      // service manager.
      {"service manager's variables, another parent",
       {"daemon"},
       {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", "/run/systemd/notify"}, {"MANAGERPID", "1"}}},
  };
  for (const auto& c : cases) {
    SpawnOptions o{c.args};
    o.env = c.env;
    const auto r = Spawn(ExecutableUnderTest(), o);
    EXPECT_EQ(r.status, 128) << c.name;
    EXPECT_EQ(r.err, "not a service\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
