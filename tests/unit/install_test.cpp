// doInstall and doUninstall over a service manager of the test's own: the
// steps, their order, the errors and the releases; and the service's command
// line and systemd unit, which both builds test as pure rules.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/install.h"
#include "os/scm.h"
#include "os/service.h"
#include "support/tempdir.h"
#include "util/cmdline.h"

namespace {

namespace fs = std::filesystem;

// --- The service's command line (Windows) -------------------------------

TEST(ServiceCommandLine, QuotesEachWordByTheCommandLineRule) {
  struct Case {
    std::string program;
    std::string line;
  };
  const Case cases[] = {
      // The default directory holds a space: the path is wrapped.
      {R"(C:\Program Files\tolvane-runas\tolvane-runas.exe)",
       R"("C:\Program Files\tolvane-runas\tolvane-runas.exe" daemon)"},
      // No space: taken as it is, backslashes single.
      {R"(D:\Apps\tolvane-runas\tolvane-runas.exe)", R"(D:\Apps\tolvane-runas\tolvane-runas.exe daemon)"},
      // A tab wraps as a space does.
      {"C:\\a\tb\\x.exe", "\"C:\\a\tb\\x.exe\" daemon"},
      // A trailing backslash: doubled only when the word is wrapped.
      {R"(C:\Program Files\dir\)", R"("C:\Program Files\dir\\" daemon)"},
      {R"(C:\dir\)", R"(C:\dir\ daemon)"},
      // A quote gets a backslash; backslashes right before it are doubled.
      {R"(C:\a"b\x.exe)", R"(C:\a\"b\x.exe daemon)"},
      {R"(C:\a\"b)", R"(C:\a\\\"b daemon)"},
      {R"(C:\my "x"\t.exe)", R"("C:\my \"x\"\t.exe" daemon)"},
      // An empty word is two quotes.
      {"", R"("" daemon)"},
  };
  for (const Case& c : cases) {
    const std::string line = os::ServiceCommandLine(c.program, {"daemon"});
    EXPECT_EQ(line, c.line) << c.program;
    // The service control manager's process splits it back unchanged.
    EXPECT_EQ(util::SplitCommandLine(line), (std::vector<std::string>{c.program, "daemon"})) << line;
  }
}

TEST(ServiceCommandLine, ServiceValues) {
  const os::ServiceConfig config = app::ServiceConfigFor(R"(C:\Program Files\tolvane-runas\tolvane-runas.exe)");
  EXPECT_EQ(config.name, "tolvane-runas");
  EXPECT_EQ(config.displayName, "Tolvane Runas");
  EXPECT_EQ(config.description, "Privileged runner for Tolvane.");
  EXPECT_EQ(config.program, R"(C:\Program Files\tolvane-runas\tolvane-runas.exe)");
  EXPECT_EQ(config.args, (std::vector<std::string>{"daemon"}));
}

// --- The systemd unit (Linux) -------------------------------------------

TEST(SystemdUnit, QuotesExecStartWords) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"/opt/tolvane-runas/tolvane-runas", {"daemon"}, R"("/opt/tolvane-runas/tolvane-runas" "daemon")"},
      {"/opt/my apps/x", {"a b", ""}, R"("/opt/my apps/x" "a b" "")"},
      {R"(/a"b\c)", {R"(x"y\)"}, R"("/a\"b\\c" "x\"y\\")"},
      // Specifiers are expanded everywhere, variables only in arguments.
      {"/opt/100%/$HOME", {"%n", "$HOME"}, R"("/opt/100%%/$HOME" "%%n" "$$HOME")"},
      {"/a\nb\x7f", {"\t"}, R"("/a\x0ab\x7f" "\x09")"},
  };
  for (const Case& c : cases) EXPECT_EQ(os::SystemdCommandLine(c.program, c.args), c.line) << c.program;
}

TEST(SystemdUnit, NotifyServiceUnderRootStartedWithTheSystem) {
  const std::string unit = os::SystemdUnit(app::ServiceConfigFor("/opt/tolvane-runas/tolvane-runas"));
  EXPECT_EQ(unit,
            "# Privileged runner for Tolvane.\n"
            "# Written by `tolvane-runas install`, removed by `tolvane-runas uninstall`.\n"
            "\n"
            "[Unit]\n"
            "Description=Tolvane Runas\n"
            "\n"
            "[Service]\n"
            "# The program tells systemd itself when it is ready (READY=1 on the\n"
            "# notify socket), once it serves requests.\n"
            "Type=notify\n"
            "# Full rights, as the service has on Windows (LocalSystem).\n"
            "User=root\n"
            "# Every connection holds a descriptor: the service raises its soft\n"
            "# limit to this hard one; its programs get the soft one, as others do.\n"
            "LimitNOFILE=1024:524288\n"
            "# Started again after a crash or a failed start, as the Windows\n"
            "# service is at its first failure; a stop asked for is no failure.\n"
            "Restart=on-failure\n"
            "RestartSec=5000ms\n"
            "# A stop sends SIGTERM to the service alone, which ends every program\n"
            "# it runs; what is left in the unit's cgroup then gets SIGKILL (a\n"
            "# process a program left in a session of its own). A service that\n"
            "# died leaves nothing running as root either.\n"
            "KillMode=mixed\n"
            "# No sandboxing (ProtectSystem=, PrivateTmp=, NoNewPrivileges=,\n"
            "# CapabilityBoundingSet=, SystemCallFilter=...): the programs it starts\n"
            "# inherit the unit's limits and are started to have the system's full\n"
            "# rights. TasksMax= is systemd's default (DefaultTasksMax=).\n"
            "ExecStart=\"/opt/tolvane-runas/tolvane-runas\" \"daemon\"\n"
            "\n"
            "[Install]\n"
            "# Started with the system (`systemctl enable`).\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, ActiveStates) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"active", os::kServiceRunning},       {"reloading", os::kServiceRunning},
      {"activating", os::kServiceStartPending}, {"deactivating", os::kServiceStopPending},
      {"inactive", os::kServiceStopped},     {"failed", os::kServiceStopped},
      {"", 0},                               {"Active", 0},
  };
  for (const auto& [state, value] : cases) EXPECT_EQ(os::StateOfActiveState(state), value) << state;
}

// --- The steps over a service manager of the test's own -----------------

// The machine as the fake manager sees it, and every call in order.
struct World {
  std::vector<std::string> log;
  bool installed = false;
  // The states that queries find, in order; the last one stays.
  std::deque<std::uint32_t> states{os::kServiceStopped};
  // Operations that fail, with their error text: "connect", "open",
  // "create", "describe", "start", "query", "stop", "delete".
  std::map<std::string, std::string> failures;
  // Creations that find the old service still marked for deletion, and a
  // service already marked (its deletion fails with that error).
  int createsWhileMarked = 0;
  bool markedForDeletion = false;

  util::Result<void> Step(const std::string& op, const std::string& entry) {
    log.push_back(entry);
    if (auto it = failures.find(op); it != failures.end()) return util::Fail(it->second);
    return {};
  }
};

class FakeService : public os::Service {
 public:
  explicit FakeService(World& world) : world_(world) {}
  util::Result<void> SetDescription(std::string_view text) override {
    return world_.Step("describe", "describe " + std::string(text));
  }
  util::Result<void> Start() override { return world_.Step("start", "start"); }
  util::Result<std::uint32_t> QueryState() override {
    TRY(world_.Step("query", "query"));
    const std::uint32_t state = world_.states.front();
    if (world_.states.size() > 1) world_.states.pop_front();
    return state;
  }
  util::Result<void> Stop() override { return world_.Step("stop", "stop"); }
  void AwaitProcessEnd(std::chrono::milliseconds limit) override {
    world_.log.push_back("await process end " + std::to_string(limit.count()));
  }
  util::Result<void> Delete() override {
    TRY(world_.Step("delete", "delete"));
    if (world_.markedForDeletion) return util::Fail(util::Error::FromSystem(1072));
    world_.installed = false;
    return {};
  }
  util::Result<void> Close() override {
    world_.log.push_back("release service");
    return {};
  }

 private:
  World& world_;
};

class FakeManager : public os::ServiceManager {
 public:
  explicit FakeManager(World& world) : world_(world) {}
  util::Result<std::unique_ptr<os::Service>> Open(std::string_view name) override {
    TRY(world_.Step("open", "open " + std::string(name)));
    if (!world_.installed) return util::Fail("The specified service does not exist as an installed service.");
    return std::make_unique<FakeService>(world_);
  }
  util::Result<std::unique_ptr<os::Service>> Create(const os::ServiceConfig& c) override {
    std::string entry = "create " + c.name + "|" + c.displayName + "|" + c.description + "|" + c.program;
    for (const std::string& arg : c.args) entry += "|" + arg;
    TRY(world_.Step("create", entry));
    if (world_.createsWhileMarked > 0) {
      --world_.createsWhileMarked;
      return util::Fail(util::Error::FromSystem(1072));
    }
    world_.installed = true;
    return std::make_unique<FakeService>(world_);
  }
  util::Result<void> Close() override {
    world_.log.push_back("release manager");
    return {};
  }

 private:
  World& world_;
};

class InstallSteps : public ::testing::Test {
 protected:
  InstallSteps() {
    source_ = (dir_.path() / "source.exe").string();
    std::ofstream(source_, std::ios::binary) << Content();
    system_.source = source_;
    // The running image, which the set-aside below moves.
    running_ = source_;
    system_.openSource = [this] { return os::File::Open(running_); };
    system_.directory = (dir_.path() / "Program Files" / "tolvane-runas").string();
    system_.installedFile = (fs::path(system_.directory) / "tolvane-runas.exe").string();
    system_.connect = [this]() -> util::Result<std::unique_ptr<os::ServiceManager>> {
      TRY(world_.Step("connect", "connect"));
      return std::make_unique<FakeManager>(world_);
    };
    system_.registerEventSource = [this](std::string_view name) -> util::Result<void> {
      return world_.Step("register", "register source " + std::string(name));
    };
    system_.removeEventSource = [this](std::string_view name) -> util::Result<void> {
      return world_.Step("remove source", "remove source " + std::string(name));
    };
    system_.pause = [this](std::chrono::milliseconds d) { world_.log.push_back("pause " + std::to_string(d.count())); };
    system_.setAsideRunningImage = [this](const std::string& path) -> util::Result<std::string> {
      world_.log.push_back("set aside " + fs::path(path).filename().string());
      const std::string aside = (dir_.path() / "set-aside.exe").string();
      fs::rename(path, aside);
      if (running_ == path) running_ = aside;
      return aside;
    };
  }

  // Bytes of every value, NUL and high bytes included, over several buffers.
  static std::string Content() {
    std::string s;
    for (int i = 0; i < 700 * 1024; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    return s;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The calls of a removal that finds nothing installed.
  static std::vector<std::string> RemovalOfNothing() {
    return {"connect", "open tolvane-runas", "remove source tolvane-runas", "release manager"};
  }

  std::vector<std::string> CreateAndStart() const {
    return {"register source tolvane-runas",
            "connect",
            "create tolvane-runas|Tolvane Runas|Privileged runner for Tolvane.|" + system_.installedFile + "|daemon",
            "describe Privileged runner for Tolvane.",
            "start"};
  }

  static std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  testing_support::TempDir dir_;
  std::string source_;
  std::string running_;
  World world_;
  app::InstallSystem system_;
};

TEST_F(InstallSteps, InstallOnACleanMachine) {
  world_.states = {os::kServiceStartPending, os::kServiceStartPending, os::kServiceRunning};
  ASSERT_TRUE(app::install(system_)) << world_.log.back();
  EXPECT_EQ(world_.log, Join({RemovalOfNothing(), CreateAndStart(),
                              {"query", "pause 500", "query", "pause 500", "query", "release service",
                               "release manager"}}));
  EXPECT_EQ(ReadAll(system_.installedFile), Content());
}

TEST_F(InstallSteps, InstallOverARunningInstallation) {
  world_.installed = true;
  fs::create_directories(system_.directory);
  std::ofstream(system_.installedFile, std::ios::binary) << "an older, longer copy of the program";
  std::ofstream(fs::path(system_.directory) / "left-over.txt") << "x";
  // The stop loop sees running, stop pending, stopped; then the new service
  // runs at the first query.
  world_.states = {os::kServiceRunning, os::kServiceStopPending, os::kServiceStopped, os::kServiceRunning};
  ASSERT_TRUE(app::install(system_)) << world_.log.back();
  EXPECT_EQ(world_.log,
            Join({{"connect", "open tolvane-runas", "stop", "query", "pause 500", "stop", "query", "pause 500", "stop",
                   "query", "await process end 5000", "delete", "release service", "remove source tolvane-runas", "release manager"},
                  CreateAndStart(),
                  {"query", "release service", "release manager"}}));
  EXPECT_EQ(ReadAll(system_.installedFile), Content());
  EXPECT_FALSE(fs::exists(fs::path(system_.directory) / "left-over.txt"));
}

TEST_F(InstallSteps, StartTimeout) {
  world_.states = {os::kServiceStartPending};
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "daemon start timeout");
  std::vector<std::string> polls;
  for (int i = 0; i < 10; ++i) polls.insert(polls.end(), {"query", "pause 500"});
  EXPECT_EQ(world_.log, Join({RemovalOfNothing(), CreateAndStart(), polls, {"release service", "release manager"}}));
  // Nothing is undone: the service stays installed.
  EXPECT_TRUE(world_.installed);
}

// One failing step each: the error that comes back and the calls made up to
// the end, the releases included. Before the start, what the installation
// did is undone (the service deleted before its handle goes, the source
// removed last, the directory gone); a failure of the start or after it
// leaves the service installed.
TEST_F(InstallSteps, FailuresOfInstall) {
  struct Case {
    std::string op;
    std::string message;
    bool installed;  // an earlier installation is there
    std::string error;
    std::vector<std::string> tail;  // the last calls
    bool undone;                    // nothing of the installation is left
  };
  const std::string exists =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tolvane-runas registry key already exists";
  const std::string create =
      "create tolvane-runas|Tolvane Runas|Privileged runner for Tolvane.|" + system_.installedFile + "|daemon";
  const Case cases[] = {
      {"connect", "Access is denied.", false, "uninstall: Access is denied.", {"connect"}, true},
      {"delete", "The service has been marked for deletion.", true,
       "uninstall: The service has been marked for deletion.", {"delete", "release service", "release manager"},
       false},
      {"register", exists, false, exists, {"release manager", "register source tolvane-runas"}, true},
      {"create", "The specified service already exists.", false, "The specified service already exists.",
       {"connect", create, "release manager", "remove source tolvane-runas"}, true},
      {"describe", "The handle is invalid.", false, "The handle is invalid.",
       {"describe Privileged runner for Tolvane.", "delete", "release service", "release manager",
        "remove source tolvane-runas"},
       true},
      // Asked to start: the service stays and may still come up.
      {"start", "The service did not start.", false, "The service did not start.",
       {"start", "release service", "release manager"}, false},
      {"query", "The handle is invalid.", false, "The handle is invalid.",
       {"start", "query", "release service", "release manager"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    world_ = World{};
    world_.installed = c.installed;
    world_.states = {os::kServiceStopped};
    world_.failures[c.op] = c.message;
    if (c.installed) fs::create_directories(system_.directory);
    const util::Result<void> result = app::install(system_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
    ASSERT_GE(world_.log.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(world_.log.end() - c.tail.size(), world_.log.end()), c.tail);
    if (c.undone) {
      EXPECT_FALSE(world_.installed);
      EXPECT_FALSE(fs::exists(system_.directory));
    } else {
      EXPECT_TRUE(world_.installed || fs::exists(system_.directory));
    }
  }
}

// A machine that cannot take the service: refused before anything is
// touched, with the check's own error.
TEST_F(InstallSteps, CheckedBeforeAnythingChanges) {
  world_.installed = true;
  fs::create_directories(system_.directory);
  std::ofstream(system_.installedFile) << "the installed copy";
  system_.checkReady = [] { return util::Fail("install needs the unit directory /x: No such file or directory"); };
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "install needs the unit directory /x: No such file or directory");
  EXPECT_TRUE(world_.log.empty());
  EXPECT_TRUE(world_.installed);
  EXPECT_EQ(ReadAll(system_.installedFile), "the installed copy");
}

TEST_F(InstallSteps, CopyErrorComesBackUnchanged) {
  // A source that cannot be opened: its open error, and no service is created.
  running_ = (dir_.path() / "missing.exe").string();
  bool copyOpenedFirst = false;
  system_.openSource = [this, &copyOpenedFirst] {
    // The copy was opened (created) before the source.
    copyOpenedFirst = fs::exists(system_.installedFile);
    return os::File::Open(running_);
  };
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message().rfind("open " + running_ + ": ", 0), 0u) << result.error().Message();
  EXPECT_EQ(world_.log, Join({RemovalOfNothing(), {"register source tolvane-runas", "remove source tolvane-runas"}}));
  EXPECT_TRUE(copyOpenedFirst);
  // Undone: neither the copy nor its directory is left.
  EXPECT_FALSE(fs::exists(system_.directory));
}

TEST_F(InstallSteps, UninstallWithNothingInstalled) {
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(world_.log, RemovalOfNothing());
}

TEST_F(InstallSteps, UninstallRemovesServiceDirectoryAndSource) {
  world_.installed = true;
  fs::create_directories(fs::path(system_.directory) / "sub");
  std::ofstream(fs::path(system_.directory) / "sub" / "f") << "x";
  world_.states = {os::kServiceStopped};
  ASSERT_TRUE(app::uninstall(system_));
  // Stopped at the first query: no further stop control is sent.
  EXPECT_EQ(world_.log, (std::vector<std::string>{"connect", "open tolvane-runas", "stop", "query",
                                                  "await process end 5000", "delete", "release service",
                                                  "remove source tolvane-runas", "release manager"}));
  EXPECT_FALSE(world_.installed);
  EXPECT_FALSE(fs::exists(system_.directory));
}

TEST_F(InstallSteps, StopLoopEndsAfterTenPassesOrAFailedQuery) {
  // A service that keeps running is deleted all the same after ten passes.
  world_.installed = true;
  world_.states = {os::kServiceRunning};
  world_.failures["stop"] = "The service cannot accept control messages at this time.";
  ASSERT_TRUE(app::uninstall(system_));
  std::vector<std::string> expected{"connect", "open tolvane-runas"};
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {"stop", "query", "pause 500"});
  expected.insert(expected.end(), {"delete", "release service", "remove source tolvane-runas", "release manager"});
  EXPECT_EQ(world_.log, expected);

  // A failed query ends the loop at once.
  world_ = World{};
  world_.installed = true;
  world_.failures["query"] = "The handle is invalid.";
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(world_.log, (std::vector<std::string>{"connect", "open tolvane-runas", "stop", "query", "delete",
                                                  "release service", "remove source tolvane-runas",
                                                  "release manager"}));
}

TEST_F(InstallSteps, UninstallFailures) {
  // Connecting fails: nothing else happens.
  world_.failures["connect"] = "Access is denied.";
  util::Result<void> result = app::uninstall(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Access is denied.");
  EXPECT_EQ(world_.log, (std::vector<std::string>{"connect"}));

  // Deleting fails: the handle and the connection are released, the
  // directory and the source stay.
  world_ = World{};
  world_.installed = true;
  world_.failures["delete"] = "The service has been marked for deletion.";
  fs::create_directories(system_.directory);
  result = app::uninstall(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "The service has been marked for deletion.");
  EXPECT_EQ(world_.log, (std::vector<std::string>{"connect", "open tolvane-runas", "stop", "query",
                                                  "await process end 5000", "delete", "release service",
                                                  "release manager"}));
  EXPECT_TRUE(fs::exists(system_.directory));

  // Removing the source fails: ignored.
  world_ = World{};
  world_.failures["remove source"] = "Access is denied.";
  EXPECT_TRUE(app::uninstall(system_));
}

// The old service is still marked for deletion (the Services console holds
// it open): the creation is tried again after each pause, as the start is
// polled, and then gives up naming the cause.
TEST_F(InstallSteps, CreationWaitsWhileTheOldServiceIsMarkedForDeletion) {
  const std::string create =
      "create tolvane-runas|Tolvane Runas|Privileged runner for Tolvane.|" + system_.installedFile + "|daemon";
  world_.createsWhileMarked = 2;
  world_.states = {os::kServiceRunning};
  ASSERT_TRUE(app::install(system_)) << world_.log.back();
  EXPECT_EQ(world_.log, Join({RemovalOfNothing(),
                              {"register source tolvane-runas", "connect", create, "pause 500", create, "pause 500",
                               create, "describe Privileged runner for Tolvane.", "start", "query", "release service",
                               "release manager"}}));

  world_ = World{};
  world_.createsWhileMarked = 1000;
  const util::Result<void> result = app::install(system_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message().rfind("the earlier tolvane-runas service is still marked for deletion; ", 0), 0u)
      << result.error().Message();
  ASSERT_TRUE(result.error().Cause() != nullptr);
  EXPECT_TRUE(os::MarkedForDeletion(*result.error().Cause()));
  const auto creates = std::count(world_.log.begin(), world_.log.end(), create);
  const auto pauses = std::count(world_.log.begin(), world_.log.end(), "pause 500");
  EXPECT_EQ(creates, 11);
  EXPECT_EQ(pauses, 10);
  // Released, then undone: the source registered for it goes again.
  EXPECT_EQ(std::vector<std::string>(world_.log.end() - 2, world_.log.end()),
            (std::vector<std::string>{"release manager", "remove source tolvane-runas"}));
}

// A service that an earlier removal already marked for deletion counts as
// deleted: the removal goes on with the directory and the source.
TEST_F(InstallSteps, UninstallOfAServiceAlreadyMarkedForDeletion) {
  world_.installed = true;
  world_.markedForDeletion = true;
  fs::create_directories(system_.directory);
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(world_.log, (std::vector<std::string>{"connect", "open tolvane-runas", "stop", "query",
                                                  "await process end 5000", "delete", "release service",
                                                  "remove source tolvane-runas", "release manager"}));
  EXPECT_FALSE(fs::exists(system_.directory));
}

// Removing (and reinstalling) from the installed copy: the running copy is
// set aside before the directory goes, and a reinstallation copies it from
// there; never while the service may still run it.
TEST_F(InstallSteps, RemovalFromTheInstalledCopy) {
  fs::create_directories(system_.directory);
  fs::copy_file(source_, system_.installedFile);
  system_.source = system_.installedFile;
  running_ = system_.installedFile;
  world_.installed = true;
  world_.states = {os::kServiceStopped};
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(world_.log, (std::vector<std::string>{"connect", "open tolvane-runas", "stop", "query",
                                                  "await process end 5000", "delete", "release service",
                                                  "set aside tolvane-runas.exe", "remove source tolvane-runas",
                                                  "release manager"}));
  EXPECT_FALSE(fs::exists(system_.directory));

  // Reinstalling from the installed copy copies the running image, which
  // the removal has just set aside.
  fs::create_directories(system_.directory);
  fs::copy_file(source_, system_.installedFile);
  fs::remove(dir_.path() / "set-aside.exe");
  running_ = system_.installedFile;
  world_ = World{};
  world_.states = {os::kServiceRunning};
  ASSERT_TRUE(app::install(system_)) << world_.log.back();
  EXPECT_EQ(world_.log[2], "set aside tolvane-runas.exe");
  EXPECT_EQ(ReadAll(system_.installedFile), Content());

  // The service keeps running through the stop loop: nothing is set aside,
  // and the removal fails where the copy is in use (here: never, so the
  // directory goes as it is).
  world_ = World{};
  world_.installed = true;
  world_.states = {os::kServiceRunning};
  ASSERT_TRUE(app::uninstall(system_));
  EXPECT_EQ(std::count(world_.log.begin(), world_.log.end(), "set aside tolvane-runas.exe"), 0);
}

#ifdef _WIN32
// A file of the installation still in use (the image of a service process
// that has not ended): the removal fails with that error, and nothing is
// left for the restart to delete.
TEST_F(InstallSteps, UninstallReportsAFileStillInUse) {
  fs::create_directories(system_.directory);
  std::ofstream(system_.installedFile) << "the installed copy";
  HANDLE held = CreateFileW(fs::path(system_.installedFile).wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const util::Result<void> result = app::uninstall(system_);
  CloseHandle(held);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message().rfind("remove " + system_.installedFile + ": ", 0), 0u) << result.error().Message();
  EXPECT_TRUE(fs::exists(system_.installedFile));
}
#endif

}  // namespace
