// The real executable's `install` as root, each in a private mount
// namespace with a tmpfs over /run (so systemd runs as PID 1 or not as the
// case says, whatever this machine runs) and its directories in the test's
// own: refused with a line that says what is missing and nothing changed;
// undone when systemctl fails after the copy; and the installed copy is the
// client that every user runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunToEnd;

bool MountNamespaces() {
  const int status = std::system("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class InstallAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: install runs as root";
    if (!MountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    units_ = dir_.path() / "units";
    fs::create_directory(units_);
  }

  // `install` in a mount namespace of its own: /run is a tmpfs holding
  // /run/systemd/system when `systemdRuns`; `systemctl`, when given, is
  // bound over /usr/bin/systemctl.
  testing_support::Ran Install(bool systemdRuns, const fs::path& unitDirectory, const fs::path& systemctl = {}) {
    std::string script = "mount -t tmpfs tmpfs /run || exit 120\n";
    if (systemdRuns) script += "mkdir -p /run/systemd/system || exit 120\n";
    if (!systemctl.empty()) script += "mount --bind \"$2\" /usr/bin/systemctl || exit 120\n";
    script += "exec \"$1\" install\n";
    return RunToEnd({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                     testing_support::ExecutableUnderTest(), systemctl.string()},
                    {{"ProgramFiles", ProgramFiles().string()},
                     {"SystemDrive", dir_.path().string()},
                     {"TOLVANE_UNIT_DIRECTORY", unitDirectory.string()}},
                    false);
  }

  fs::path ProgramFiles() const { return dir_.path() / "pf"; }
  fs::path Installed() const { return ProgramFiles() / "tolvane-runas" / "tolvane-runas"; }

  testing_support::TempDir dir_;
  fs::path units_;
};

// What is missing, said in one line before anything is touched.
TEST_F(InstallAsRoot, RefusedWhereItCannotInstall) {
  const std::string unchanged = "; nothing was changed\n";
  const struct {
    bool systemdRuns;
    fs::path unitDirectory;
    std::string err;
  } cases[] = {
      {false, units_,
       "install needs systemd as the system's service manager (PID 1), and this system was not started with it (no "
       "/run/systemd/system)" + unchanged},
      {true, dir_.path() / "no-units",
       "install needs the unit directory " + (dir_.path() / "no-units").string() + ": No such file or directory" +
           unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = Install(c.systemdRuns, c.unitDirectory);
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(ProgramFiles())) << "install made " << ProgramFiles();
    EXPECT_TRUE(fs::is_empty(units_));
    EXPECT_FALSE(fs::exists(dir_.path() / "run")) << "install made the socket directories";
  }
}

// systemd seems to run, but the real systemctl reaches none (the tmpfs hides
// its sockets): the copy and the unit written before are taken back.
TEST_F(InstallAsRoot, UndoneWhenSystemctlFails) {
  const auto r = Install(true, units_);
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err.rfind("systemctl daemon-reload: exit status 1", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(ProgramFiles() / "tolvane-runas")) << "the copy's directory was left";
  EXPECT_TRUE(fs::is_empty(units_)) << "the unit file was left";
  EXPECT_FALSE(fs::exists(dir_.path() / "run")) << "the socket directories were made";
}

// Installed: the copy is root's, 0755, in a folder only root may change,
// and an unprivileged user runs it as the client.
TEST_F(InstallAsRoot, TheInstalledCopyIsEveryUsersClient) {
  const fs::path systemctl = dir_.path() / "systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\n[ \"$1\" = show ] && echo active\nexit 0\n";
  ::chmod(systemctl.c_str(), 0755);
  const mode_t umaskBefore = ::umask(077);
  const auto r = Install(true, units_, systemctl);
  ::umask(umaskBefore);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(::stat(Installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(Installed().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const auto version = RunToEnd({Installed().string(), "version"}, {}, true);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("tolvane-runas ", 0), 0u) << version.out;
}

// A user's install where no pkexec is there: what is missing, and that
// root may run it directly.
TEST(InstallAsUser, WithoutPkexecSaysWhatIsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
  if (::access("/usr/bin/pkexec", F_OK) == 0) GTEST_SKIP() << "pkexec is installed: it would show its prompt";
  testing_support::SharedDir shared;
  const std::string exe = shared.CopyExecutable(testing_support::ExecutableUnderTest(), "tolvane-runas");
  for (const char* command : {"install", "uninstall"}) {
    const auto r = RunToEnd({exe, command}, {}, true);
    EXPECT_EQ(r.status, 128) << command;
    EXPECT_EQ(r.err,
              "this command needs administrator rights, and /usr/bin/pkexec, which asks for them, is missing (the "
              "package pkexec): install it, or run the command as root, which needs no prompt\n")
        << command;
  }
}

}  // namespace
