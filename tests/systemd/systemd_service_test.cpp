// The service under a real systemd: a Debian root booted with systemd-nspawn
// by scripts/systemd-container, which runs this program through its
// `session` command (the CTest test systemd_service, label `systemd`).
// Inside the container, as an administrator and a user would: the
// executable copied in, `install` as root, the unit as systemd runs it,
// exec and run of a signed program as the user nobody, the service's
// records in the journal, a stop and a start, the main process killed, and
// `uninstall`. What only a played systemctl reaches (a failing systemctl, a
// manager that never answers) stays in tests/unit/posix/install_posix_test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr const char* kExe = "/usr/local/bin/tolvane-runas";
constexpr const char* kProbe = "/usr/local/bin/probe";
constexpr const char* kInstalled = "/opt/tolvane-runas/tolvane-runas";
constexpr const char* kUnitFile = "/etc/systemd/system/tolvane-runas.service";
constexpr const char* kSocket = "/run/tolvane-runas/runas.socket";
// The user nobody, as the blackbox tests' clients are.
constexpr const char* kAsNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The container that `session` brought up.
class Container {
 public:
  Container() : script_(Env("TOLVANE_CONTAINER_SCRIPT")), state_(Env("TOLVANE_CONTAINER_STATE")) {}
  bool Up() const { return !script_.empty() && !state_.empty(); }

  // A shell command line in the container, as root: its status and output.
  SpawnResult Sh(const std::string& command) const {
    return Spawn(script_, SpawnOptions{{"run", state_, "/bin/sh", "-c", command}});
  }
  // Its standard output without the final line feed; a failure is the test's.
  std::string Out(const std::string& command) const {
    const SpawnResult r = Sh(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.err;
    return Trim(r.out);
  }
  // Whether `check` (a shell condition) holds within `tries` tenths of a
  // second: for what systemd does in its own time.
  bool Eventually(const std::string& check, int tries = 300) const {
    return Sh("i=0; until " + check + "; do i=$((i+1)); [ $i -ge " + std::to_string(tries) +
              " ] && exit 1; sleep 0.1; done")
               .status == 0;
  }
  void Copy(const std::string& from, const std::string& to, const std::string& mode) const {
    const SpawnResult r = Spawn(script_, SpawnOptions{{"copy", state_, from, to, mode}});
    ASSERT_EQ(r.status, 0) << "copy " << from << ": " << r.err;
  }
  // One property of the unit, as `systemctl show` gives it.
  std::string Property(const std::string& name) const {
    return Out("systemctl show --property=" + name + " --value tolvane-runas");
  }

 private:
  std::string script_;
  std::string state_;
};

class SystemdService : public ::testing::Test {
 protected:
  // Once: the executable and the signed probe into the container, both
  // root's (mode 0755), so the probe runs in place.
  static void SetUpTestSuite() {
    if (!container_.Up() || std::string(TOLVANE_SIGNING_KEY).empty()) return;
    TempDir dir;
    const std::string sign = (dir.path() / "probe.sign").string();
    const SpawnResult signed_ = Spawn("/usr/bin/openssl", SpawnOptions{{"dgst", "-sha256", "-sign", TOLVANE_SIGNING_KEY,
                                                                        "-out", sign, ProbeExecutable()}});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    container_.Copy(ExecutableUnderTest(), kExe, "0755");
    container_.Copy(ProbeExecutable(), kProbe, "0755");
    container_.Copy(sign, std::string(kProbe) + ".sign", "0644");
    // The same bytes without a signature.
    container_.Copy(ProbeExecutable(), "/usr/local/bin/unsigned", "0755");
  }

  // Every test starts from a fresh installation, made as root by the
  // installer itself (an earlier one is removed first).
  void SetUp() override {
    if (!container_.Up()) GTEST_SKIP() << "run through `scripts/systemd-container session STATE` (ctest -L systemd)";
    if (std::string(TOLVANE_SIGNING_KEY).empty()) GTEST_SKIP() << "the built-in certificate's key is not known";
    const SpawnResult installed = container_.Sh(std::string(kExe) + " install");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_EQ(installed.err, "");
  }

  // A runner command as nobody, in /tmp.
  static SpawnResult AsNobody(const std::string& command) {
    return container_.Sh(std::string("cd /tmp && ") + kAsNobody + kExe + " " + command);
  }

  // nobody runs `probe detach` through the service in the background: the
  // program and the process it left in a session of its own (out of the
  // program's process group, where only the unit's cgroup holds it).
  struct Detached {
    std::string program, child;
  };
  static Detached StartDetached(const std::string& name) {
    const std::string out = "/tmp/" + name + ".out";
    container_.Out(std::string("cd /tmp && setsid -f ") + kAsNobody + kExe + " exec " + kProbe +
                   " detach 600000 >" + out + " 2>&1 </dev/null");
    EXPECT_TRUE(container_.Eventually("grep -q '^detached' " + out)) << container_.Out("cat " + out);
    std::smatch m;
    const std::string line = container_.Out("cat " + out);
    if (!std::regex_search(line, m, std::regex("detached ([0-9]+) by ([0-9]+)"))) {
      ADD_FAILURE() << "probe detach wrote: " << line;
      return {};
    }
    return {m[2], m[1]};
  }
  static bool Runs(const std::string& pid) { return container_.Sh("test -d /proc/" + pid).status == 0; }
  static bool Ends(const std::string& pid) { return container_.Eventually("! test -d /proc/" + pid); }

  static Container container_;
};

Container SystemdService::container_;

TEST_F(SystemdService, InstallStartsANotifyUnitThatSystemdAccepts) {
  EXPECT_EQ(container_.Out("systemctl is-active tolvane-runas"), "active");
  EXPECT_EQ(container_.Out("systemctl is-enabled tolvane-runas"), "enabled");
  // systemd reads the written unit without a complaint.
  const SpawnResult verified = container_.Sh(std::string("systemd-analyze verify ") + kUnitFile);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");

  EXPECT_EQ(container_.Property("Type"), "notify");
  EXPECT_EQ(container_.Property("FragmentPath"), kUnitFile);
  // READY=1 came with the status text, from the installed copy itself.
  EXPECT_EQ(container_.Property("StatusText"), "running");
  const std::string mainPid = container_.Property("MainPID");
  EXPECT_EQ(container_.Out("readlink /proc/" + mainPid + "/exe"), kInstalled);
  // The client every user runs: root's, readable and executable by all.
  EXPECT_EQ(container_.Out("stat -c '%U %a' " + std::string(kInstalled)), "root 755");
  // The socket is there for every user.
  EXPECT_EQ(container_.Out(std::string("stat -c '%U %F' ") + kSocket), "root socket");
}

TEST_F(SystemdService, UnprivilegedUserRunsASignedProgramThroughTheUnit) {
  const SpawnResult ping = AsNobody("is-installed");
  EXPECT_EQ(ping.status, 0) << ping.err;

  const SpawnResult args = AsNobody(std::string("exec ") + kProbe + " args one 'two words'");
  EXPECT_EQ(args.status, 0) << args.err;
  EXPECT_EQ(args.out, std::string(kProbe) + "\nargs\none\ntwo words\n");
  const SpawnResult uid = AsNobody(std::string("run ") + kProbe + " uid");
  EXPECT_EQ(uid.status, 0) << uid.err;
  EXPECT_EQ(uid.out, "0\n");
  const SpawnResult exitCode = AsNobody(std::string("run ") + kProbe + " exit 37");
  EXPECT_EQ(exitCode.status, 37) << exitCode.err;

  // The unit takes nothing from the programs it starts: they have the
  // capabilities and the mount namespace of the system's own init, and may
  // gain privileges.
  const std::string rights = AsNobody(std::string("run ") + kProbe + " rights").out;
  const std::string init = container_.Out(
      "grep -E '^(CapEff|NoNewPrivs):' /proc/1/status; echo \"mnt: $(readlink /proc/1/ns/mnt)\"");
  EXPECT_EQ(Trim(rights), init);
  EXPECT_NE(init.find("NoNewPrivs:\t0"), std::string::npos) << init;

  const SpawnResult refused = AsNobody("exec /usr/local/bin/unsigned exit 0");
  EXPECT_EQ(refused.status, 128);
  EXPECT_EQ(refused.err,
            "remote respond 403: verify executable sign: open /usr/local/bin/unsigned.sign: No such file or "
            "directory\n");

  // The records, the audit of both runs included, in the journal under the
  // identity tolvane-runas and the facility daemon (3).
  container_.Out("journalctl --sync");
  const std::string sha = container_.Out(std::string("sha256sum ") + kProbe + " | cut -c1-64");
  const std::string journal = "journalctl -t tolvane-runas SYSLOG_FACILITY=3 -o cat --no-pager ";
  const std::string info = container_.Out(journal + "-p info..info");
  EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)run pid=[0-9]+ user_id=65534 user=nobody program=" +
                                                 std::string(kProbe) + " sha256=" + sha +
                                                 " dir=/tmp argc=3 status=200 exit_code=37 duration=")))
      << info;
  const std::string warnings = container_.Out(journal + "-p warning..warning");
  EXPECT_TRUE(std::regex_search(warnings, std::regex("(^|\n)run refused pid=[0-9]+ user_id=65534 user=nobody "
                                                     "program=/usr/local/bin/unsigned dir=/tmp argc=3 status=403 ")))
      << warnings;
}

TEST_F(SystemdService, StopEndsEveryProgramAndStartServesAgain) {
  const Detached run = StartDetached("stop");
  ASSERT_TRUE(Runs(run.program));
  ASSERT_TRUE(Runs(run.child));

  const SpawnResult stopped = container_.Sh("systemctl stop tolvane-runas");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(container_.Property("ActiveState"), "inactive");
  EXPECT_NE(container_.Sh(std::string("test -e ") + kSocket).status, 0) << "the socket outlived the stop";
  // The service ends its program; what the program left outside its
  // process group goes with the unit's cgroup.
  EXPECT_TRUE(Ends(run.program));
  EXPECT_TRUE(Ends(run.child));
  EXPECT_EQ(AsNobody("is-installed").status, 128);

  const SpawnResult started = container_.Sh("systemctl start tolvane-runas");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(container_.Property("ActiveState"), "active");
  EXPECT_EQ(container_.Sh(std::string("test -S ") + kSocket).status, 0);
  const SpawnResult again = AsNobody(std::string("run ") + kProbe + " exit 5");
  EXPECT_EQ(again.status, 5) << again.err;
}

TEST_F(SystemdService, KilledMainProcessIsRestartedWithoutItsPrograms) {
  const Detached run = StartDetached("kill");
  ASSERT_TRUE(Runs(run.child));
  const std::string before = container_.Property("MainPID");
  const int restarts = std::atoi(container_.Property("NRestarts").c_str());

  container_.Out("kill -KILL " + before);
  // Nothing of the killed service's goes on running as root.
  EXPECT_TRUE(Ends(run.program));
  EXPECT_TRUE(Ends(run.child));
  // systemd starts it again after the unit's delay.
  const bool restarted = container_.Eventually(
      "[ \"$(systemctl show -P ActiveState tolvane-runas)\" = active ] && "
      "[ \"$(systemctl show -P MainPID tolvane-runas)\" != " +
      before + " ]");
  ASSERT_TRUE(restarted) << container_.Sh("systemctl status --no-pager tolvane-runas").out;
  EXPECT_EQ(std::atoi(container_.Property("NRestarts").c_str()), restarts + 1);
  EXPECT_EQ(container_.Out("readlink /proc/" + container_.Property("MainPID") + "/exe"), kInstalled);
  const SpawnResult served = AsNobody(std::string("run ") + kProbe + " exit 6");
  EXPECT_EQ(served.status, 6) << served.err;
  container_.Out("journalctl --sync");
  EXPECT_NE(container_.Out("journalctl -u tolvane-runas -o cat --no-pager")
                .find("Main process exited, code=killed, status=9/KILL"),
            std::string::npos);
}

TEST_F(SystemdService, UninstallRemovesUnitAndInstalledCopy) {
  const SpawnResult removed = container_.Sh(std::string(kExe) + " uninstall");
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_NE(container_.Sh("systemctl cat tolvane-runas").status, 0) << "systemd still knows the unit";
  EXPECT_NE(container_.Sh(std::string("test -e ") + kUnitFile).status, 0);
  EXPECT_NE(container_.Sh("test -e /opt/tolvane-runas").status, 0);
  EXPECT_NE(container_.Sh("test -e /etc/systemd/system/multi-user.target.wants/tolvane-runas.service").status, 0);
  EXPECT_NE(container_.Sh(std::string("test -e ") + kSocket).status, 0);
  EXPECT_EQ(AsNobody("is-installed").status, 128);
  // Nothing left to remove is no error.
  const SpawnResult again = container_.Sh(std::string(kExe) + " uninstall");
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
