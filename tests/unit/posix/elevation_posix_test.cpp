// The Linux elevation prompt and the exchange files: the start and wait
// behind pkexec (with /usr/bin/env in its place, which starts the program
// without raising rights), file modes and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "elevator/callable.h"
#include "elevator/escape.h"
#include "elevator/runner.h"
#include "os/posix/elevation_posix.h"
#include "os/tempfiles.h"
#include "support/corpora.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/unix_posix.h"

namespace {

using testing_support::ReadFileBytes;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits along with the permissions, so a stray one fails a comparison with 0700. If lstat
// fails, the check is recorded and the zeroed st gives 0.
unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Holds the process-wide file mode mask for one scope. The destructor puts the old mask back even
// when a failed ASSERT leaves the test early; otherwise later tests would create files under the
// changed mask.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The exit code as the program ends, pkexec's own two statuses as errors.
TEST(RunThroughPrompt, ExitCodes) {
  testing_support::TempDir dir;
  const struct {
    std::string script;
    bool ok;
    std::uint32_t code;
    std::string error;
  } cases[] = {
      {"exit 0", true, 0, ""},
      {"exit 3", true, 3, ""},
      {"exit 255", true, 255, ""},
      {"kill -9 $$", true, 128 + 9, ""},
      {"exit 126", false, 0, "run /usr/bin/env: Operation canceled"},
      {"exit 127", false, 0, "run /usr/bin/env: Permission denied"},
  };
  for (const auto& c : cases) {
    // The script sits in double quotes so that sh gets it as the one word after -c: "exit 3"
    // becomes -c "exit 3". A script with double quotes of its own would need them escaped.
    const os::ElevationRequest request{"runas", "/bin/sh", "-c \"" + c.script + "\"", dir.path().string()};
    // env replaces itself with sh, so the status seen here is the script's own. For kill -9 $$
    // there is no exit status, only signal 9, which has to come back as 128 + 9 = 137.
    const auto r = os::posix::RunThroughPrompt("/usr/bin/env", request);
    // Fatal, because the lines below read the value or the error according to c.ok, and reading
    // the wrong one is not allowed.
    ASSERT_EQ(r.has_value(), c.ok) << c.script;
    if (c.ok) EXPECT_EQ(*r, c.code) << c.script;
    else EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The program gets the parameters' words (split by the command-line rules)
// and starts in the request's directory.
TEST(RunThroughPrompt, WordsAndDirectory) {
  testing_support::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  // Split, this gives -c, the script, sh as $0, then a+b, c d and %5C. The escaped quotes stay in
  // the script, so "$@" keeps c d as one word. printf repeats its format for each word, giving
  // a+b|c d|%5C|, which also shows that plus and percent signs are not decoded. The relative name
  // out puts the file in the request's directory.
  const os::ElevationRequest request{"runas", "/bin/sh",
                                     "-c \"pwd > out; printf '%s|' \\\"$@\\\" >> out\" sh a+b \"c d\" %5C", dir.path().string()};
  const auto r = os::posix::RunThroughPrompt("/usr/bin/env", request);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(ReadFileBytes(out), dir.path().string() + "\na+b|c d|%5C|");
}

TEST(RunThroughPrompt, StartFailures) {
  testing_support::TempDir dir;
  const os::ElevationRequest request{"runas", "/bin/true", "", dir.path().string()};
  const auto noPrompt = os::posix::RunThroughPrompt("/nonexistent/pkexec", request);
  ASSERT_FALSE(noPrompt.has_value());
  EXPECT_EQ(noPrompt.error().Message(),
            "this command needs administrator rights, and /nonexistent/pkexec, which asks for them, is missing (the "
            "package pkexec): install it, or run the command as root, which needs no prompt");
  const os::ElevationRequest noDir{"runas", "/bin/true", "", (dir.path() / "missing").string()};
  const auto r = os::posix::RunThroughPrompt("/usr/bin/env", noDir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), static_cast<util::SystemCode>(ENOENT));
}

// The product asks pkexec at its fixed place, never through PATH.
TEST(RunElevated, UsesPkexecAtItsFixedPlace) {
  EXPECT_STREQ(os::posix::kPkexec, "/usr/bin/pkexec");
  if (::access(os::posix::kPkexec, X_OK) == 0) GTEST_SKIP() << "pkexec is installed: it would show its prompt";
  testing_support::TempDir dir;
  const auto r = os::RunElevated({"runas", "/bin/true", "", dir.path().string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), os::posix::MissingPromptText("/usr/bin/pkexec"));
}

TEST(ExchangeFiles, ModesAreExactWhateverTheUmask) {
  testing_support::TempDir dir;
  // A mask of 0777 strips every permission bit from a newly made file or directory, so the exact
  // modes below need the mode set apart from creation. Declared after dir, so the old mask is back
  // before the TempDir is destroyed.
  const Umask mask(0777);
  const std::string sub = (dir.path() / "private").string();
  ASSERT_EQ(os::CreatePrivateDirectory(sub).value_or(false), true);
  EXPECT_EQ(Mode(sub), 0700u);
  for (const unsigned perm : {0600u, 0644u}) {
    const std::string file = sub + "/f" + std::to_string(perm);
    ASSERT_TRUE(os::WriteWholeFile(file, "data", perm).has_value());
    EXPECT_EQ(Mode(file), perm);
    EXPECT_EQ(ReadFileBytes(file), "data");
  }
}

// Something at the path already, a link included: not created, nothing
// changed.
TEST(ExchangeFiles, PrivateDirectoryIsNeverReused) {
  testing_support::TempDir dir;
  const std::filesystem::path target = dir.path() / "target";
  std::filesystem::create_directory(target);
  // Set explicitly so the umask has no say, and different from the 0700 of a private directory, so
  // a changed mode on the target would show at the end.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(target, dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* name : {"target", "link", "dangling"}) {
    // An existing name is an answer of false, not an error: value_or(true) turns an error into
    // true and fails the check.
    EXPECT_EQ(os::CreatePrivateDirectory((dir.path() / name).string()).value_or(true), false) << name;
  }
  EXPECT_EQ(Mode(target.string()), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  // A missing parent, unlike a name already taken, is an error, and parents are not created on the
  // way.
  const auto missingParent = os::CreatePrivateDirectory((dir.path() / "a" / "b").string());
  ASSERT_FALSE(missingParent.has_value());
  EXPECT_EQ(missingParent.error().Message(),
            "mkdir " + (dir.path() / "a" / "b").string() + ": " + util::Error::FromSystem(ENOENT).Message());
}

// A link at the written path is not followed: the file it names is safe.
TEST(ExchangeFiles, WriteDoesNotFollowALink) {
  testing_support::TempDir dir;
  const std::string victim = (dir.path() / "victim").string();
  ASSERT_TRUE(os::WriteWholeFile(victim, "keep", 0644).has_value());
  const std::string link = (dir.path() / "result.json").string();
  std::filesystem::create_symlink(victim, link);
  const auto r = os::WriteWholeFile(link, "{}", 0644);
  ASSERT_FALSE(r.has_value());
  // ELOOP is what open gives when told not to follow links and the last part of the path is one.
  EXPECT_EQ(r.error().Message(), "open " + link + ": " + util::Error::FromSystem(ELOOP).Message());
  EXPECT_EQ(ReadFileBytes(victim), "keep");
}

// The tree goes, links inside it go themselves, what they point at stays.
TEST(ExchangeFiles, RemoveTreeDoesNotFollowLinks) {
  testing_support::TempDir dir;
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directory(outside);
  ASSERT_TRUE(os::WriteWholeFile((outside / "keep").string(), "k", 0600).has_value());
  const std::filesystem::path tree = dir.path() / "tree";
  std::filesystem::create_directories(tree / "sub");
  // Read-only on purpose: removing a file needs write permission on its directory, not on the
  // file, so mode 0444 must not stop the removal.
  ASSERT_TRUE(os::WriteWholeFile((tree / "sub" / "f").string(), "x", 0444).has_value());
  std::filesystem::create_directory_symlink(outside, tree / "link");
  os::RemoveTree(tree.string());
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_EQ(ReadFileBytes((outside / "keep").string()), "k");
  os::RemoveTree((dir.path() / "missing").string());  // nothing there: nothing happens
}

TEST(ExchangeFiles, UserTempDirectory) {
  // Unset and empty both fall back to /tmp. Trailing slashes are dropped, so "/x y//" gives "/x
  // y", but "/" stays, as nothing would be left of it. A relative value passes through unchanged.
  const struct {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/tmp/", "/var/tmp"}, {"/x y//", "/x y"}, {"/", "/"}, {"rel", "rel"},
  };
  for (const auto& c : cases) {
    const testing_support::ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(os::UserTempDirectory().value_or("<error>"), c.expected);
  }
}

TEST(ExchangeFiles, ReadErrors) {
  testing_support::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const auto r = os::ReadTextFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + missing + ": " + util::Error::FromSystem(ENOENT).Message());
  // A directory can be opened for reading and fails only at the read, hence the other prefix in
  // the message.
  const auto d = os::ReadTextFile(dir.path().string());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "read " + dir.path().string() + ": " + util::Error::FromSystem(EISDIR).Message());
}

// The user who asked for the elevated call swaps their exchange folder for a
// link to a root-only folder while the elevated instance (root) runs the
// function: the result or error file is written, and whatever stood at its
// name removed, in the folder the instance opened, never through the link.
TEST(ExchangeFiles, SwapDuringTheCallIsNotWrittenThrough) {
  namespace fs = std::filesystem;
  testing_support::SharedDir shared;
  const fs::path base = shared.path() / "tmp";
  // Made like the system's /tmp by the chmod below: anyone may create entries, and the sticky bit
  // limits renaming and removal to their owners. The chmod is separate because the umask would cut
  // the mode at creation.
  fs::create_directory(base);
  ::chmod(base.c_str(), 01777);
  const fs::path victim = shared.path() / "root-only";
  fs::create_directory(victim);
  ::chmod(victim.c_str(), 0700);
  const fs::path dir = base / "tolvane-runas-9";
  const fs::path moved = base / "moved";
  // pkexec passes the calling user's id in this variable; here it names the user who owns the
  // exchange folder.
  const testing_support::ScopedEnv caller("PKEXEC_UID", std::to_string(testing_support::kNobody));
  // Called from inside the registered functions, so the swap falls between the start of the
  // elevated call and the writing of its outcome. The rename keeps the folder itself, so a
  // descriptor opened earlier still leads to it under its new name, while the old path now leads
  // to victim.
  auto swap = [&] {
    testing_support::ForkedNobody user([&]() -> std::string {
      if (::rename(dir.c_str(), moved.c_str()) != 0) return "rename failed";
      return ::symlink(victim.c_str(), dir.c_str()) == 0 ? "swapped" : "symlink failed";
    });
    EXPECT_EQ(user.Result(), "swapped");
  };
  elevator::Init();
  elevator::Register<elevator::Empty, elevator::Empty>("t.swap-ok", [&](elevator::Empty*) -> util::Result<elevator::Empty> {
    swap();
    return elevator::Empty{};
  });
  elevator::Register<elevator::Empty, elevator::Empty>("t.swap-fail", [&](elevator::Empty*) -> util::Result<elevator::Empty> {
    swap();
    return util::Fail("failed after the swap");
  });
  // Each function with the file its outcome goes to: a returned value is written as JSON, a
  // failure as its plain message.
  const struct {
    const char* function;
    const char* file;
    const char* content;
  } cases[] = {{"t.swap-ok", "result.json", "{}"}, {"t.swap-fail", "error.txt", "failed after the swap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Both names are planted, so overwriting one through the link and removing the other are both
    // noticed.
    for (const char* name : {"result.json", "error.txt"}) {
      ASSERT_TRUE(os::WriteWholeFile((victim / name).string(), "root's", 0600).has_value());
    }
    testing_support::ForkedNobody prepare([&]() -> std::string {
      if (::mkdir(dir.c_str(), 0700) != 0) return "mkdir failed";
      return os::WriteWholeFile((dir / "parameters.json").string(), "{}", 0600) ? "made" : "write failed";
    });
    ASSERT_EQ(prepare.Result(), "made");
    const std::vector<std::string> words = {
        "tolvane-runas", "elevated", c.function, elevator::QueryEscape((dir / "parameters.json").string()),
        elevator::QueryEscape((dir / "result.json").string()), elevator::QueryEscape((dir / "error.txt").string())};
    // True for the failing function as well: its failure is reported through error.txt, not
    // through this return value.
    EXPECT_TRUE(elevator::runElevated(words));
    for (const char* name : {"result.json", "error.txt"}) {
      EXPECT_EQ(ReadFileBytes((victim / name).string()), "root's") << name << " changed through the link";
    }
    // The outcome has to be in the folder the user renamed away, which shows it was written and
    // not merely dropped.
    EXPECT_EQ(ReadFileBytes((moved / c.file).string()), c.content);
    // Removes the link and not victim behind it. Both names must be free again, or the next case's
    // mkdir and rename would fail.
    fs::remove(dir);
    fs::remove_all(moved);
  }
  // The functions registered above hold references to this test's locals, so they must not be
  // called after it returns.
  elevator::Init();
}

}  // namespace
