// exec and run by an administrator (root; under Wine every process is one):
// the program is started here directly, on the command's own standard
// handles. And the version command.
#include <gtest/gtest.h>

#include "os/handle.h"
#include "os/paths.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

using namespace testing_support;

bool IsWindows() { return os::NativePathDefaults().style == os::PathStyle::Windows; }

TEST(ExecDirect, ExitCodes) {
  const struct {
    std::string code;
    int status;
    std::string err;
  } cases[] = {
      {"0", 0, ""},
      {"5", 128, "exit status 5\n"},
      {"255", 128, "exit status 255\n"},
  };
  for (const auto& c : cases) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{"exec", ProbeExecutable(), "exit", c.code}});
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.err, c.err) << c.code;
  }
  if (IsWindows()) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{"exec", ProbeExecutable(), "exit", "70000"}});
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, "exit status 0x11170\n");
  }
}

// run started by an administrator ends with the program's own exit code;
// its own failures with 125.
TEST(RunDirect, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"run", ProbeExecutable(), "exit", "0"}, 0, ""},
      {{"run", ProbeExecutable(), "exit", "3"}, 3, ""},
      {{"run", ProbeExecutable(), "exit", "255"}, 255, ""},
      {{"run"}, 125, "invalid arguments\n"},
      {{"run", "no-such-program-here"}, 125, "fork/exec no-such-program-here: "},
  };
  if (IsWindows()) {
    // A Windows exit code has 32 bits, and run hands on all of them.
    cases.push_back({{"run", ProbeExecutable(), "exit", "70000"}, 70000, ""});
    cases.push_back({{"run", ProbeExecutable(), "exit", "-1073741819"}, static_cast<int>(0xC0000005u), ""});
  } else {
    cases.push_back({{"run", ProbeExecutable(), "signal", "9"}, 128 + 9, ""});
    cases.push_back({{"run", ProbeExecutable(), "signal", "15"}, 128 + 15, ""});
  }
  for (const auto& c : cases) {
    const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{c.args});
    EXPECT_EQ(r.status, c.status) << c.args.back();
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args.back();
    } else {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args.back();
    }
  }
}

// The version and the fingerprint of the built-in certificate, as openssl
// gives it for the certificate that the build embedded.
TEST(Version, NamesTheBuildAndItsCertificate) {
  const std::string fingerprint = ReadFileBytes(std::string(TOLVANE_SIGN_FIXTURES) + "/builtin/fingerprint.txt");
  ASSERT_EQ(fingerprint.rfind("sha256 Fingerprint=", 0), 0u) << fingerprint;
  const auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{"version"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "tolvane-runas " TOLVANE_PROJECT_VERSION "\n" + fingerprint);
}

TEST(ExecDirect, NoProgramAndProgramsThatCannotStart) {
  auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{"exec"}});
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, "invalid arguments\n");
  // Never searched along PATH: a bare name is a file of the current directory.
  r = Spawn(ExecutableUnderTest(), SpawnOptions{{"exec", "no-such-program-here", "x"}});
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err.rfind("fork/exec no-such-program-here: ", 0), 0u) << r.err;
}

TEST(ExecDirect, ArgumentsAndStandardHandles) {
  auto r = Spawn(ExecutableUnderTest(), SpawnOptions{{"exec", ProbeExecutable(), "args", "a b", "", "c\"d"}});
  EXPECT_EQ(r.status, 0) << r.err;
  if (IsWindows()) {
    EXPECT_EQ(r.out, ProbeExecutable() + " args \"a b\" \"\" c\\\"d");
  } else {
    EXPECT_EQ(r.out, ProbeExecutable() + "\nargs\na b\n\nc\"d\n");
  }
}

// The channel reaches the program; other inheritable handles do not.
TEST(ExecDirect, ChannelAndNothingElse) {
  TempDir dir;
  auto channel = OpenInherited((dir.path() / "channel").string(), true);
  auto other = OpenInherited((dir.path() / "other").string(), true);
  const std::string ch = std::to_string(os::HandleValue(channel.get()));
  const std::string un = std::to_string(os::HandleValue(other.get()));

  SpawnOptions write{{"exec", ProbeExecutable(), "channel", "via channel"}};
  write.env = {{"CHANNEL", "000" + ch}};
  auto r = Spawn(ExecutableUnderTest(), write);
  EXPECT_EQ(r.status, 0) << r.err;
  channel.reset();
  EXPECT_EQ(ReadFileBytes((dir.path() / "channel").string()), "via channel");
  channel = OpenInherited((dir.path() / "channel").string(), true);

  for (const char* value : {"", "abc", "+1", " 1", "0"}) {
    SpawnOptions o{{"exec", ProbeExecutable(), "env", "CHANNEL"}};
    o.env = {{"CHANNEL", value}};
    r = Spawn(ExecutableUnderTest(), o);
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.out, value) << "the program's environment is exec's own";
  }
  // The channel's own number written in forms that are no channel: the
  // program does not get it.
  for (const std::string& value : {"+" + ch, " " + ch, ch + " ", "0x" + ch, ch + "0000000000000000000000"}) {
    SpawnOptions o;
    o.env = {{"CHANNEL", value}};
    o.args = IsWindows() ? std::vector<std::string>{"exec", ProbeExecutable(), "valid", ch}
                         : std::vector<std::string>{"exec", ProbeExecutable(), "fds"};
    r = Spawn(ExecutableUnderTest(), o);
    EXPECT_EQ(r.status, 0) << "'" << value << "': " << r.err;
    EXPECT_EQ(r.out, IsWindows() ? "0" : "0 1 2") << "'" << value << "'";
  }

  SpawnOptions list;
  list.env = {{"CHANNEL", std::to_string(os::HandleValue(channel.get()))}};
  if (IsWindows()) {
    list.args = {"exec", ProbeExecutable(), "valid", std::to_string(os::HandleValue(channel.get())), un};
    r = Spawn(ExecutableUnderTest(), list);
    EXPECT_EQ(r.out, "10");
  } else {
    list.args = {"exec", ProbeExecutable(), "fds"};
    r = Spawn(ExecutableUnderTest(), list);
    EXPECT_EQ(r.out, "0 1 2 " + std::to_string(os::HandleValue(channel.get())));
  }
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
