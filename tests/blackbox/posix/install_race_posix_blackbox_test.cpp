// An administrator runs `install` from a folder that an unprivileged user
// may write (a download folder), and the user keeps swapping a file of their
// own with the executable there. What is installed as root's service must
// be the executable that runs, every time.
//
// The real executable installs, as root, in a private mount namespace whose
// /usr/bin/systemctl is a script of the test's (the unit goes to a folder of
// the test, TOLVANE_UNIT_DIRECTORY) and whose /run is a tmpfs that shows
// systemd as running (/run/systemd/system), as install checks first. Root starts the genuine file through a
// descriptor it opened before the race began (execveat), so the image that
// runs is always the genuine one, whatever its path names meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <signal.h>

#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The exit status of the command run to its end, or -1 when it could not run.
int StatusOf(const char* command) {
  const int status = std::system(command);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const fs::path& path) { return testing_support::ReadFileBytes(path.string()); }

TEST(InstallRace, TheInstalledCopyIsTheRunningExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: install runs as root";
  if (StatusOf("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The download folder: the user's, writable by the user alone.
  const fs::path downloads = root / "downloads";
  fs::create_directory(downloads);
  ASSERT_EQ(::chown(downloads.c_str(), kNobody, kNobody), 0);
  ::chmod(downloads.c_str(), 0755);
  const fs::path exe = downloads / "tolvane-runas";
  const fs::path own = downloads / "own";
  fs::copy_file(testing_support::ExecutableUnderTest(), exe);
  ::chmod(exe.c_str(), 0755);
  const std::string genuine = ReadAll(exe);
  std::ofstream(own) << "#!/bin/sh\necho the user's own program\n";
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  ::chmod(own.c_str(), 0755);

  // systemctl as the test plays it: every unit is active at once.
  const fs::path systemctl = root / "systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\n[ \"$1\" = show ] && echo active\nexit 0\n";
  ::chmod(systemctl.c_str(), 0755);
  const fs::path units = root / "units";
  fs::create_directory(units);
  const fs::path installed = root / "pf" / "tolvane-runas" / "tolvane-runas";

  const int genuineFd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(genuineFd, 0);

  // The user: swaps their file with the executable, over and over.
  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    while (true) (void)::renameat2(AT_FDCWD, exe.c_str(), AT_FDCWD, own.c_str(), RENAME_EXCHANGE);
  }

  const std::string programFiles = "ProgramFiles=" + (root / "pf").string();
  const std::string systemDrive = "SystemDrive=" + root.string();
  const std::string unitDirectory = "TOLVANE_UNIT_DIRECTORY=" + units.string();
  const char* const env[] = {programFiles.c_str(), systemDrive.c_str(), unitDirectory.c_str(),
                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  const char* const argv[] = {"tolvane-runas", "install", nullptr};
  constexpr int kInstalls = 40;
  int users = 0, failed = 0;
  std::string firstFailure;
  for (int i = 0; i < kInstalls; ++i) {
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(systemctl.c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || ::mkdir("/run/systemd", 0755) != 0 ||
          ::mkdir("/run/systemd/system", 0755) != 0) {
        ::_exit(120);
      }
      ::execveat(genuineFd, "", const_cast<char* const*>(argv), const_cast<char* const*>(env), AT_EMPTY_PATH);
      ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 120 && WEXITSTATUS(status) != 121) << status;
    if (WEXITSTATUS(status) != 0) {
      ++failed;
      if (firstFailure.empty()) firstFailure = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (ReadAll(installed) != genuine) {
      ++users;
    }
    // The next install finds nothing installed.
    fs::remove(units / "tolvane-runas.service");
    fs::remove_all(root / "pf");
  }
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  ::close(genuineFd);
  std::printf("installs: %d, the user's file installed: %d, failed: %d\n", kInstalls, users, failed);
  EXPECT_EQ(users, 0) << "of " << kInstalls << " installs, " << users << " installed the user's file as root's service";
  EXPECT_EQ(failed, 0) << firstFailure;
}

}  // namespace
