// The launcher with the probe program: standard handles, exactly the listed
// handles inherited, the environment, the working directory, waiting,
// ending, start errors, and taking a handle out of another process.
#include <gtest/gtest.h>


#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/launch.h"
#include "os/let_go.h"
#include "os/path_defaults.h"
#include "os/peer.h"
#include "server/environ.h"
#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "util/cmdline.h"

namespace {

using testing_support::OpenForChild;
using testing_support::ProbeExecutable;
using testing_support::ProcessRuns;
using testing_support::ReadFileBytes;
using testing_support::TempDir;

// Asked at run time, so both branches of each test compile on either platform.
bool IsWindows() { return os::NativePathDefaults().style == os::PathStyle::Windows; }

// Each test gets a fresh fixture and so a temporary directory of its own; fixed file names such as
// "out" cannot clash between tests. Within one test, a second Probe call writes to the same "in",
// "out" and "err" again.
class LaunchTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return (dir_.path() / name).string(); }

  // Runs the probe with `args` (after the program), its standard input from
  // `input`; returns the exit code and fills out_/err_.
  util::Result<std::uint32_t> Probe(std::vector<std::string> args, const std::string& input = "",
                                    std::optional<os::NativeHandle> channel = std::nullopt,
                                    std::vector<std::string> extraEnv = {}, std::string workingDir = "") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for the program.
    std::ofstream(File("in"), std::ios::binary) << input;
    auto in = OpenForChild(File("in"), false);
    auto out = OpenForChild(File("out"), true);
    auto err = OpenForChild(File("err"), true);
    os::LaunchOptions o;
    o.path = ProbeExecutable();
    // The first argument is the program itself, so the caller's arguments start at index 1.
    o.args = {ProbeExecutable()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.workingDir = std::move(workingDir);
    auto env = os::CurrentEnvironment();
    // The extra entries go behind the inherited ones because the later entry wins when a name
    // occurs twice; ChannelAndEnvironment checks this with "first" and "last".
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.env = server::CompleteEnvironment(env, {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
    o.stdIn = in.get();
    o.stdOut = out.get();
    o.stdErr = err.get();
    o.channel = channel;
    // A failed start returns from here with its error, before out_ and err_ are assigned, so they
    // still hold what an earlier call left in them.
    auto p = TRY(os::Launch(o));
    // The output is complete only after the program has ended, so the wait comes before the files
    // are read. Its result is kept and returned last: out_ and err_ are filled even if the wait
    // itself failed.
    auto code = p.Wait();
    out.reset();
    err.reset();
    out_ = ReadFileBytes(File("out"));
    err_ = ReadFileBytes(File("err"));
    return code;
  }

  TempDir dir_;
  std::string out_, err_;
};

TEST_F(LaunchTest, ExitCodesAndStandardHandles) {
  // 255 is the largest code that fits the eight bits a POSIX exit status keeps.
  for (std::uint32_t code : {0u, 5u, 255u}) {
    auto r = Probe({"exit", std::to_string(code)});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, code);
  }
  auto r = Probe({"echo"}, "from the caller\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The two streams carry different texts, so swapped output and error handles would show.
  EXPECT_EQ(out_, "from the caller\n");
  EXPECT_EQ(err_, "err");
}

TEST_F(LaunchTest, ArgumentsReachTheProgram) {
  // Each argument is awkward to quote in its own way: a space, nothing at all, an inner quote, a
  // trailing backslash, and a space together with a trailing backslash, where the backslash must
  // not swallow the closing quote.
  const std::vector<std::string> args = {"args", "a b", "", "q\"uote", "tail\\", "C:\\x y\\"};
  auto r = Probe(args);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::string> all = {ProbeExecutable()};
  all.insert(all.end(), args.begin(), args.end());
  // On Windows the program's output is compared with the whole command line as one text. Elsewhere
  // it prints one argument per line, so the empty argument appears as an empty line.
  if (IsWindows()) {
    EXPECT_EQ(out_, util::ComposeCommandLine(all));
  } else {
    std::string expected;
    for (const auto& a : all) expected += a + "\n";
    EXPECT_EQ(out_, expected);
  }
}

TEST_F(LaunchTest, ChannelAndEnvironment) {
  auto channel = OpenForChild(File("channel"), true);
  // The program learns the number of its channel from the CHANNEL variable, so the handle must
  // have the same number there as it has here.
  const std::string value = std::to_string(os::HandleValue(channel.get()));
  auto r = Probe({"channel", "through the channel"}, "", channel.get(), {"CHANNEL=" + value});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 0u) << "no channel handle in the program";
  channel.reset();
  EXPECT_EQ(ReadFileBytes(File("channel")), "through the channel");

  r = Probe({"env", "TOLVANE_TEST_VALUE"}, "", std::nullopt, {"TOLVANE_TEST_VALUE=first", "TOLVANE_TEST_VALUE=last"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(out_, "last");
}

// Nothing but the three standard handles and the channel is inherited.
TEST_F(LaunchTest, OnlyTheListedHandlesAreInherited) {
  auto channel = OpenForChild(File("channel"), true);
  auto unlisted = OpenForChild(File("unlisted"), true);  // inheritable, but not listed
  const std::string ch = std::to_string(os::HandleValue(channel.get()));
  const std::string un = std::to_string(os::HandleValue(unlisted.get()));
  if (IsWindows()) {
    // The program prints one digit per value asked about: "10" means the channel is a valid handle
    // there and the unlisted one is not.
    auto r = Probe({"valid", ch, un}, "", channel.get(), {"CHANNEL=" + ch});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(out_, "10");
    // The same question without a channel must give "00", which shows that the earlier 1 came from
    // listing the handle and not from its being inheritable.
    r = Probe({"valid", ch, un});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(out_, "00");
  } else {
    // Here the program lists its open descriptors. With the channel at 5, say, the text must be "0
    // 1 2 5", so a leaked descriptor would appear as an additional number.
    auto r = Probe({"fds"}, "", channel.get(), {"CHANNEL=" + ch});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(out_, "0 1 2 " + ch);
    r = Probe({"fds"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(out_, "0 1 2");
  }
}

TEST_F(LaunchTest, WorkingDirectory) {
  std::filesystem::create_directory(File("work"));
  auto r = Probe({"cwd"}, "", std::nullopt, {}, File("work"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Compared as paths, not as strings, so on Windows a different kind of slash makes no
  // difference.
  EXPECT_EQ(std::filesystem::path(out_), std::filesystem::path(File("work")));
}

TEST_F(LaunchTest, StartErrorsNameTheProgram) {
  const std::string prefix = "fork/exec " + ProbeExecutable() + ": ";
  // A working directory that is not there, or no directory: named.
  std::ofstream(File("a-file")) << "";
  for (const std::string& dir : {File("no-such-dir"), File("a-file")}) {
    auto missingDir = Probe({"exit", "0"}, "", std::nullopt, {}, dir);
    ASSERT_FALSE(missingDir.has_value());
    EXPECT_EQ(missingDir.error().Message().rfind(prefix + "open " + dir + ": ", 0), 0u) << missingDir.error().Message();
  }

  auto nul = Probe({std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), prefix + (IsWindows() ? "invalid argument" : "Invalid argument"));

  // A file that is no program.
  std::ofstream(File("text.exe")) << "just text\n";
  os::LaunchOptions o;
  o.path = File("text.exe");
  auto in = OpenForChild(File("text.exe"), false);
  o.stdIn = o.stdOut = o.stdErr = in.get();
  auto notProgram = os::Launch(o);
  ASSERT_FALSE(notProgram.has_value());
  EXPECT_EQ(notProgram.error().Message().rfind("fork/exec " + File("text.exe") + ": ", 0), 0u);
}

TEST_F(LaunchTest, TerminateEndsARunningProgram) {
  auto in = OpenForChild(ProbeExecutable(), false);
  auto out = OpenForChild(File("out"), true);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "sleep", "60000"};
  o.env = os::CurrentEnvironment();
  o.stdIn = in.get();
  o.stdOut = o.stdErr = out.get();
  auto p = os::Launch(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // Ending races with the wait below, and either order must give the same code. The thread uses p
  // by reference, so it is joined before p can go out of scope.
  std::thread watcher([&] { p->Terminate(); });
  auto code = p->Wait();
  watcher.join();
  ASSERT_TRUE(code.has_value());
  // 128 + 9 = 137 stands for an end by signal 9, SIGKILL.
  EXPECT_EQ(*code, IsWindows() ? 1u : 128u + 9u);
  p->Terminate();  // after the wait: nothing happens
}

// A program let go is counted against its owner until it has ended, and
// one without an owner against nobody: each probe sleeps 1.5 s, is let go
// at once, and ends by itself.
TEST_F(LaunchTest, AProgramLetGoCountsAgainstItsOwnerUntilItEnds) {
  const std::string owner = "owner of the let-go test";
  auto in = OpenForChild(ProbeExecutable(), false);
  auto out = OpenForChild(File("out"), true);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "sleep", "1500"};
  o.env = os::CurrentEnvironment();
  o.stdIn = in.get();
  o.stdOut = o.stdErr = out.get();
  auto unowned = os::Launch(o);
  ASSERT_TRUE(unowned.has_value()) << unowned.error().Message();
  o.owner = owner;
  auto owned = os::Launch(o);
  ASSERT_TRUE(owned.has_value()) << owned.error().Message();
  const std::uint32_t id = owned->Id();
  unowned->Leave();
  owned->Leave();
  EXPECT_EQ(os::LetGoOf(owner), 1);
  EXPECT_EQ(os::LetGoOf(""), 0);
  EXPECT_TRUE(ProcessRuns(id));
  int count = 1;
  for (int i = 0; i < 400 && count != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    count = os::LetGoOf(owner);
  }
  EXPECT_EQ(count, 0) << "still counted 10 s after it was let go";
  EXPECT_FALSE(ProcessRuns(id));
}

// A program started with a tree of its own takes what it started along:
// when it is ended, and when it ends by itself ("behind" leaves a process
// that would run for 30 s).
TEST_F(LaunchTest, AProgramsTreeEndsWithIt) {
  for (const std::string mode : {"tree", "behind"}) {
    auto in = OpenForChild(ProbeExecutable(), false);
    auto out = OpenForChild(File("out-" + mode), true);
    os::LaunchOptions o;
    o.path = ProbeExecutable();
    o.args = {ProbeExecutable(), mode, "30000"};
    o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                         {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
    o.stdIn = in.get();
    o.stdOut = o.stdErr = out.get();
    o.ownTree = true;
    auto p = os::Launch(o);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::string shown;
    // Waits up to 200 * 25 ms = 5 s for the newline, which shows that the number before it is
    // complete.
    for (int i = 0; i < 200 && shown.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      shown = ReadFileBytes(File("out-" + mode));
    }
    ASSERT_EQ(shown.rfind("started ", 0), 0u) << mode << ": " << shown;
    // "started " has 8 characters, so "started 4321\n" gives 4321; the conversion stops at the
    // newline.
    const unsigned long grandchild = std::stoul(shown.substr(8));
    EXPECT_TRUE(ProcessRuns(grandchild)) << mode;
    // In "behind" mode nothing is ended from here: the program must exit by itself with code 0.
    if (mode == "tree") p->Terminate();
    auto code = p->Wait();
    ASSERT_TRUE(code.has_value()) << mode;
    EXPECT_EQ(*code, mode == "tree" ? (IsWindows() ? 1u : 128u + 9u) : 0u) << mode;
    bool gone = false;
    // The process may remain visible for a moment after the wait, so this polls for about 5 s.
    // That is well below the 30 s it would run by itself, so its disappearance means it was ended.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !ProcessRuns(grandchild);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << mode << ": the process it started still runs";
  }
}

// The image handle is what runs: the probe opened by handle and started
// under another path text.
TEST_F(LaunchTest, StartsTheOpenImage) {
  auto image = OpenForChild(ProbeExecutable(), false);
  auto out = OpenForChild(File("out"), true);
  os::LaunchOptions o;
  // No file has this name, so the start can succeed only through the image handle.
  o.path = File("named-but-missing");
  o.image = image.get();
  // The first argument is mere text and need not name the program; exit code 7 shows that the ones
  // after it arrived.
  o.args = {"whatever", "exit", "7"};
  o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdIn = image.get();
  o.stdOut = o.stdErr = out.get();
  auto p = os::Launch(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto code = p->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7u);
}

// A handle taken out of another running process reads the same file.
TEST_F(LaunchTest, DuplicateOutOfAnotherProcess) {
  std::ofstream(File("secret")) << "held by the other process";
  auto in = OpenForChild(File("secret"), false);
  auto out = OpenForChild(File("out"), true);
  os::LaunchOptions o;
  o.path = ProbeExecutable();
  o.args = {ProbeExecutable(), "hold", File("secret")};
  o.env = server::CompleteEnvironment(os::CurrentEnvironment(),
                                       {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()});
  o.stdIn = in.get();
  o.stdOut = o.stdErr = out.get();
  auto p = os::Launch(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::string printed;
  // Up to 2000 * 5 ms = 10 s for a whole line with the handle's number.
  for (int i = 0; i < 2000 && printed.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    printed = ReadFileBytes(File("out"));
  }
  const std::uint64_t value = std::stoull(printed);
  // The number means something only inside the other process, so that process is opened by its id
  // while it still runs.
  auto client = os::ClientProcess::Open(p->Id());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto copy = client->Duplicate(value);
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  EXPECT_FALSE(client->Duplicate(12345677).has_value()) << "a value that is no handle of the client";
  // The owner is ended before the copy is used, so the copy must keep the file open without it.
  p->Terminate();
  (void)p->Wait();
  // Read through the copy by starting the probe with it as standard input.
  auto in2 = std::move(*copy);
  auto out2 = OpenForChild(File("out2"), true);
  auto err2 = OpenForChild(File("err2"), true);
  os::LaunchOptions o2;
  o2.path = ProbeExecutable();
  o2.args = {ProbeExecutable(), "echo"};
  o2.env = o.env;
  o2.stdIn = in2.get();
  o2.stdOut = out2.get();
  o2.stdErr = err2.get();
  auto p2 = os::Launch(o2);
  ASSERT_TRUE(p2.has_value()) << p2.error().Message();
  ASSERT_TRUE(p2->Wait().has_value());
  // Closed before the file is read back by name.
  out2.reset();
  EXPECT_EQ(ReadFileBytes(File("out2")), "held by the other process");
}

}  // namespace
