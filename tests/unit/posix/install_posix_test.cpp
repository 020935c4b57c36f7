// install and uninstall on Linux against systemctl played by the test: a
// script in systemctl's place records its calls and answers the state
// queries from a list. The unit file, the copy and the order of the calls,
// and what a real systemd does not show: a systemctl that fails or is not
// there, and a manager that never reports the service running (the
// systemd test, tests/systemd, meets the real one).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/install.h"
#include "os/posix/scm_posix.h"
#include "os/scm.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned Mode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SystemctlPlayed : public ::testing::Test {
 protected:
  SystemctlPlayed() {
    root_ = dir_.path();
    units_ = root_ / "units";
    fs::create_directories(units_);
    systemctl_ = root_ / "systemctl";
    // Each call is one line of "calls". `show` prints the first line of
    // "states" and drops it while more follow; `enable` fails while the
    // file "fail-enable" exists.
    std::ofstream(systemctl_) << "#!/bin/sh\n"
                                 "d='" + root_.string() + "'\n"
                                 "echo \"$*\" >> \"$d/calls\"\n"
                                 "case \"$1\" in\n"
                                 "  show)\n"
                                 "    head -n 1 \"$d/states\"\n"
                                 "    if [ \"$(wc -l < \"$d/states\")\" -gt 1 ]; then sed -i 1d \"$d/states\"; fi ;;\n"
                                 "  enable)\n"
                                 "    if [ -e \"$d/fail-enable\" ]; then echo 'Failed to enable unit: Access denied' >&2; exit 1; fi ;;\n"
                                 "esac\n"
                                 "exit 0\n";
    fs::permissions(systemctl_, fs::perms::owner_all);
    States({"inactive"});

    source_ = root_ / "source";
    std::string content;
    for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 31 % 251));
    std::ofstream(source_, std::ios::binary) << content;

    system_.source = source_.string();
    system_.openSource = [this] { return os::File::Open(source_.string()); };
    system_.directory = (root_ / "opt" / "tolvane-runas").string();
    system_.installedFile = system_.directory + "/tolvane-runas";
    system_.connect = [this]() -> util::Result<std::unique_ptr<os::ServiceManager>> {
      return os::posix::SystemdManager(systemctl_.string(), units_.string());
    };
    system_.pause = [this](std::chrono::milliseconds) { ++pauses_; };
  }

  void States(const std::vector<std::string>& states) {
    std::ofstream out(root_ / "states");
    for (const std::string& s : states) out << s << "\n";
  }
  std::vector<std::string> Calls() {
    const auto calls = Lines(ReadAll(root_ / "calls"));
    fs::remove(root_ / "calls");
    return calls;
  }
  fs::path Unit() const { return units_ / "tolvane-runas.service"; }

  testing_support::TempDir dir_;
  fs::path root_, units_, systemctl_, source_;
  app::InstallSystem system_;
  int pauses_ = 0;
};

TEST_F(SystemctlPlayed, InstallThenUninstall) {
  States({"activating", "active"});
  // Root's umask may be strict (077); the copy is every user's client all
  // the same.
  const mode_t umaskBefore = ::umask(077);
  const util::Result<void> installed = app::install(system_);
  ::umask(umaskBefore);
  ASSERT_TRUE(installed) << installed.error().Message();
  // Nothing was installed: the removal step made no call.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable tolvane-runas.service",
                                               "start --no-block tolvane-runas.service",
                                               "show --property=ActiveState --value tolvane-runas.service",
                                               "show --property=ActiveState --value tolvane-runas.service"}));
  EXPECT_EQ(pauses_, 1);

  // The unit runs the copy with `daemon` as a notify service under root.
  const std::string unit = ReadAll(Unit());
  EXPECT_EQ(unit, os::SystemdUnit(app::ServiceConfigFor(system_.installedFile)));
  for (const std::string& line : std::vector<std::string>{"Type=notify", "User=root", "WantedBy=multi-user.target",
                                 "ExecStart=\"" + system_.installedFile + "\" \"daemon\""}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(Mode(Unit()), 0644u);
  // The copy: byte for byte, root's, readable and executable by every user
  // and writable by root alone, in a directory only root may change.
  EXPECT_EQ(ReadAll(system_.installedFile), ReadAll(source_));
  EXPECT_EQ(Mode(system_.installedFile), 0755u);
  EXPECT_EQ(Mode(system_.directory), 0755u);
  struct stat st{};
  ASSERT_EQ(::stat(system_.installedFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Removal: stop until inactive, disable, the unit and the directory go.
  States({"deactivating", "inactive"});
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop --no-block tolvane-runas.service",
                                               "show --property=ActiveState --value tolvane-runas.service",
                                               "stop --no-block tolvane-runas.service",
                                               "show --property=ActiveState --value tolvane-runas.service",
                                               "disable tolvane-runas.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(system_.directory));
  EXPECT_TRUE(fs::exists(source_));
}

TEST_F(SystemctlPlayed, InstallOverAnInstallation) {
  States({"active"});
  ASSERT_TRUE(app::install(system_));
  (void)Calls();
  States({"active", "inactive", "active"});
  ASSERT_TRUE(app::install(system_));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "stop --no-block tolvane-runas.service",
                         "show --property=ActiveState --value tolvane-runas.service",
                         "stop --no-block tolvane-runas.service",
                         "show --property=ActiveState --value tolvane-runas.service",
                         "disable tolvane-runas.service", "daemon-reload", "daemon-reload",
                         "enable tolvane-runas.service", "start --no-block tolvane-runas.service",
                         "show --property=ActiveState --value tolvane-runas.service"}));
  EXPECT_EQ(ReadAll(system_.installedFile), ReadAll(source_));
}

TEST_F(SystemctlPlayed, UninstallWithNothingInstalled) {
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(system_.directory));
}

TEST_F(SystemctlPlayed, StartTimeout) {
  States({"activating"});
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "daemon start timeout");
  EXPECT_EQ(pauses_, 10);
  const auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show --property=ActiveState --value tolvane-runas.service"), 10);
  // The service stays installed.
  EXPECT_TRUE(fs::exists(Unit()));
}

TEST_F(SystemctlPlayed, ErrorsOfSystemctlAndOfTheManager) {
  // systemctl's own failure: the command, its status and its message.
  std::ofstream(root_ / "fail-enable") << "";
  util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "systemctl enable tolvane-runas.service: exit status 1: Failed to enable unit: Access denied");
  fs::remove(root_ / "fail-enable");

  // An unknown state while waiting for the start: the query's error.
  fs::remove(Unit());
  States({"exploded"});
  result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "service tolvane-runas.service: unknown state \"exploded\"");

  // No systemctl at its place.
  system_.connect = [this]() -> util::Result<std::unique_ptr<os::ServiceManager>> {
    return os::posix::SystemdManager((root_ / "none").string(), units_.string());
  };
  fs::remove(Unit());
  result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "run " + (root_ / "none").string() + ": No such file or directory");
}

// A step that fails after the unit was written takes everything back: the
// unit file (systemd reloaded without it), the copy and its directory.
TEST_F(SystemctlPlayed, AFailedInstallLeavesNothing) {
  std::ofstream(root_ / "fail-enable") << "";
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "systemctl enable tolvane-runas.service: exit status 1: Failed to enable unit: Access denied");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable tolvane-runas.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(system_.directory));
  EXPECT_TRUE(fs::is_empty(units_));
}

// The folder of the copy: a directory on the way that another user may
// change is refused before anything is copied into it.
TEST_F(SystemctlPlayed, ProgramFolderOnlyRootMayChange) {
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  system_.directory = (open / "tolvane-runas").string();
  system_.installedFile = system_.directory + "/tolvane-runas";
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "unsafe directory " + open.string() + ": writable by others and not sticky");
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(system_.installedFile));
}

// What install needs of systemd, checked first, each missing piece named.
TEST(CheckSystemd, SaysWhatIsMissing) {
  testing_support::TempDir dir;
  const fs::path run = dir.path() / "run-systemd-system";
  const fs::path units = dir.path() / "units";
  const fs::path systemctl = dir.path() / "systemctl";
  const fs::path file = dir.path() / "file";
  fs::create_directories(run);
  fs::create_directories(units);
  std::ofstream(systemctl) << "#!/bin/sh\n";
  fs::permissions(systemctl, fs::perms::owner_all);
  std::ofstream(file) << "";
  const std::string unchanged = "; nothing was changed";
  const struct {
    fs::path run, systemctl, units;
    std::string error;  // empty: ready
  } cases[] = {
      {run, systemctl, units, ""},
      {dir.path() / "none", systemctl, units,
       "install needs systemd as the system's service manager (PID 1), and this system was not started with it (no " +
           (dir.path() / "none").string() + ")" + unchanged},
      {file, systemctl, units,
       "install needs systemd as the system's service manager (PID 1), and this system was not started with it (no " +
           file.string() + ")" + unchanged},
      {run, dir.path() / "none", units,
       "install needs " + (dir.path() / "none").string() + ": No such file or directory" + unchanged},
      {run, systemctl, dir.path() / "none",
       "install needs the unit directory " + (dir.path() / "none").string() + ": No such file or directory" +
           unchanged},
      {run, systemctl, file, "install needs the unit directory " + file.string() + ", which is not a directory" + unchanged},
  };
  for (const auto& c : cases) {
    const util::Result<void> result = os::posix::CheckSystemd(c.run.string(), c.systemctl.string(), c.units.string());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().Message();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

// The directory cannot be removed (here: a path below a file): the error
// comes back and the service is already gone.
TEST_F(SystemctlPlayed, DirectoryThatCannotBeRemoved) {
  States({"active"});
  ASSERT_TRUE(app::install(system_));
  (void)Calls();
  system_.directory = source_.string() + "/below";
  States({"inactive"});
  const util::Result<void> result = app::uninstall(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "remove " + system_.directory + ": Not a directory");
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST(SystemdManagerOfTheProduct, UnitDirectoryFromTheEnvironment) {
  testing_support::TempDir dir;
  std::ofstream(dir.path() / "tolvane-runas.service") << "[Unit]\n";
  {
    testing_support::ScopedEnv env("TOLVANE_UNIT_DIRECTORY", dir.path().string());
    auto manager = os::ConnectServiceManager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE((*manager)->Open("tolvane-runas"));
    EXPECT_FALSE((*manager)->Open("other"));
  }
  // Invalid names never reach the file system.
  auto manager = os::ConnectServiceManager();
  ASSERT_TRUE(manager);
  for (const std::string& name : std::vector<std::string>{"", "../x", std::string("a\0b", 3)}) {
    const auto opened = (*manager)->Open(name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message().rfind("invalid service name", 0), 0u);
  }
}

}  // namespace
