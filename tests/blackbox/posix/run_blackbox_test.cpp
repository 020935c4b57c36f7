// The whole run: a real local-daemon as root, exec as the user nobody, and
// programs signed in the test with the built-in certificate's key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "os/handle.h"
#include "protocol/payload.h"
#include "support/corpora.h"
#include "support/settled.h"
#include "support/spawn.h"
#include "support/unix_posix.h"
#include "util/scope.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// The record of a run of `program` with `args` on the caller's own
// standard descriptors.
protocol::RunPayload OwnPayload(const std::string& program, std::vector<std::string> args) {
  protocol::RunPayload p;
  p.Executable = program;
  args.insert(args.begin(), program);
  p.Arguments = std::move(args);
  p.ProcessID = static_cast<std::uint32_t>(::getpid());
  p.Stdin = 0;
  p.Stdout = 1;
  p.Stderr = 2;
  return p;
}

// The record `p`, sent raw by a process of nobody's own that stands in it
// as its caller (its own process id); the answer as "STATUS LINE | BODY".
// The connection stays open until the answer (a half-close would be the
// client going away, which ends the program).
std::string PostAsNobody(const std::string& socket, protocol::RunPayload p) {
  ForkedNobody caller([&] {
    p.ProcessID = static_cast<std::uint32_t>(::getpid());
    const std::string body = protocol::EncodeRunPayload(p);
    const std::string answer = Exchange(socket,
                                        "POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body,
                                        false);
    return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(answer.find("\r\n\r\n") + 4);
  });
  return caller.Result();
}

// A run of `program` with the word "cwd" in `workingDir`, sent raw by a
// process of nobody's own (the client sends only its own directory, as
// it sees it).
std::string RunInAsNobody(const std::string& socket, const std::string& program, const std::string& workingDir) {
  protocol::RunPayload p = OwnPayload(program, {"cwd"});
  p.WorkingDir = workingDir;
  return PostAsNobody(socket, std::move(p));
}

// A process of nobody's in a user and mount namespace of its own (unshare
// -Urm) that has run the shell commands `setup` there and waits, so that its
// view of the files can be named through /proc/PID/root. Pid() is empty
// when it could not get that far; Why() then tells.
class NamespaceHolder {
 public:
  NamespaceHolder(const std::string& setup, const std::string& ready)
      : holder_({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", setup + " && echo $$ > " + ready + " && exec sleep 60"},
                {}, true) {
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
    if (fs::exists(ready)) {
      std::ifstream(ready) >> pid_;
    } else {
      holder_.Wait(1s);
    }
  }
  const std::string& Pid() const { return pid_; }
  std::string Why() const { return holder_.Err(); }
  void End() { holder_.Wait(0ms); }

 private:
  Child holder_;
  std::string pid_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TOLVANE_SIGNING_KEY).empty()) GTEST_SKIP() << "the built-in certificate's key is not known";
    exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
    probe_ = dir_.CopyExecutable(ProbeExecutable(), "probe");
    Sign(probe_);
    StartDaemon(false);
  }

  // Starts local-daemon as a service manager does: the leader of a session
  // of its own, without a terminal. `withoutPeerPidfd`: as on a kernel
  // without SO_PEERPIDFD.
  // `wrapper`: words before the executable (prlimit, say).
  void StartDaemon(bool withoutPeerPidfd, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv{"/usr/bin/setsid"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    if (withoutPeerPidfd) argv.push_back(TOLVANE_WITHOUT_PEERPIDFD);
    argv.insert(argv.end(), {exe_, "local-daemon"});
    daemon_ = std::make_unique<Child>(argv, Env(), false);
    // Ready once it accepts connections and takes SIGINT (which it does
    // only after it began serving).
    if (WaitUntilServing(daemon_->pid(), SocketPath())) return;
    FAIL() << "local-daemon did not start: " << daemon_->Err();
  }

  std::string Root() const { return dir_.path().string(); }
  std::string SocketPath() const { return Root() + "/run/tolvane-runas/runas.socket"; }
  // A directory where the client (nobody) may write.
  std::string Work() const {
    const std::string work = Root() + "/caller";
    if (::mkdir(work.c_str(), 0777) == 0) ::chmod(work.c_str(), 0777);
    return work;
  }
  std::vector<std::pair<std::string, std::string>> Env() const { return {{"SystemDrive", Root()}}; }

  // Signs `path` with the openssl command-line tool: PATH.sign.
  void Sign(const std::string& path) {
    const Ran r = SignWithKey(TOLVANE_SIGNING_KEY, path);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // exec as nobody, through a shell so that pipes and descriptors can be set;
  // `before`: shell commands of nobody's in the work directory first.
  Ran Exec(const std::string& shellArgs, const std::vector<std::pair<std::string, std::string>>& env = {},
           const std::string& before = "true") {
    return Command("exec", shellArgs, env, before);
  }
  // Any command of the runner, as Exec runs exec.
  Ran Command(const std::string& word, const std::string& shellArgs,
              const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& before = "true") {
    auto all = Env();
    all.insert(all.end(), env.begin(), env.end());
    return RunToEnd(
        {"/bin/sh", "-c", "cd " + Work() + " && " + before + " && " + exe_ + " " + word + " " + shellArgs}, all,
        true);
  }

  SharedDir dir_;
  std::string exe_, probe_;
  std::unique_ptr<Child> daemon_;
};

// Whether the test directory's files can run in place at all: a local file
// system the service knows, mounted without nosuid.
std::optional<std::string> NoInPlaceRunsUnder(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "statfs failed";
  if ((fs.f_flags & ST_NOSUID) != 0) return "the test directory is on a nosuid mount";
  const long known[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, OVERLAYFS_SUPER_MAGIC};
  for (const long k : known) {
    if (static_cast<long>(fs.f_type) == k) return std::nullopt;
  }
  return "the test directory's file system is not one of ext4, xfs, btrfs, tmpfs, overlayfs";
}

TEST_F(RunTest, SignedProgramRunsOnTheCallersHandles) {
  // Standard input from a pipe, output and error to pipes.
  Ran r = Exec("'" + probe_ + "' echo < /dev/null; printf 'piped in' | " + exe_ + " exec " + probe_ + " echo 2>&1 | cat");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "errpiped in");  // the first run's "err" went to the test's own capture
  // Output and error to files.
  r = Exec(probe_ + " echo < /dev/null > out.txt 2> err.txt; cat out.txt err.txt");
  EXPECT_EQ(r.out, "err");
  // The exit code is not reported: 3 still gives success.
  r = Exec(probe_ + " exit 3");
  EXPECT_EQ(r.status, 0) << r.err;
  // The arguments as they were given, the program path first.
  r = Exec(probe_ + " args 'a b' ''");
  EXPECT_EQ(r.out, probe_ + "\nargs\na b\n\n");
}

TEST_F(RunTest, OnlyTheStandardHandlesAndTheChannel) {
  Ran r = Exec(probe_ + " fds");
  EXPECT_EQ(r.out, "0 1 2");
  // A real descriptor of the caller as channel, leading zeros allowed.
  r = Exec(probe_ + " channel 'through the channel' 7> channel.txt; cat channel.txt", {{"CHANNEL", "0007"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "through the channel");
  r = Exec(probe_ + " fds 7> /dev/null", {{"CHANNEL", "7"}});
  const std::string fds = r.out;
  ASSERT_EQ(fds.rfind("0 1 2 ", 0), 0u) << fds;
  r = Exec(probe_ + " env CHANNEL 7> /dev/null", {{"CHANNEL", "7"}});
  EXPECT_EQ("0 1 2 " + r.out, fds) << "CHANNEL names the channel's descriptor in the program";
  for (const char* value : {"", "abc", "+1", " 1", "0"}) {
    r = Exec(probe_ + " env CHANNEL 1>&1", {{"CHANNEL", value}});
    EXPECT_EQ(r.out, "<unset>") << "no channel for '" << value << "'";
  }
}

// A caller whose descriptor 0, 1 or 2 is closed: the program finds the null
// device there, through the service (nobody) and started directly (root);
// the streams the caller has are its own.
TEST_F(RunTest, AStreamTheCallerLacksIsTheNullDevice) {
  const std::string work = Work();
  const std::string own[] = {work + "/in.txt", work + "/out.txt", work + "/err.txt"};
  const struct {
    const char* name;
    bool closed[3];
  } cases[] = {
      {"no standard input", {true, false, false}},
      {"no standard output", {false, true, false}},
      {"no standard error", {false, false, true}},
      {"none of the three", {true, true, true}},
  };
  for (const bool direct : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(direct ? "direct: " : "service: ") + c.name);
      std::string redirects;
      for (int fd = 0; fd < 3; ++fd) {
        const char* dir = fd == 0 ? " <" : fd == 1 ? " >" : " 2>";
        redirects += c.closed[fd] ? std::string(dir) + "&-" : std::string(dir) + " '" + own[fd] + "'";
      }
      std::ofstream(own[0]) << "input";
      ::chmod(own[0].c_str(), 0644);
      const std::string report = work + "/report.txt";
      fs::remove(report);
      const Ran r = RunToEnd({"/bin/sh", "-c", "cd " + work + " && " + exe_ + " exec " + probe_ + " std " + report +
                                                   redirects},
                             Env(), !direct);
      ASSERT_EQ(r.status, 0) << r.err;
      std::ifstream in(report);
      for (int fd = 0; fd < 3; ++fd) {
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.closed[fd] ? "/dev/null" : own[fd]) << "descriptor " << fd;
      }
    }
  }
}

// A record that asks for a pseudoconsole (a Windows client on a console
// sends the console's size): a Linux program gets the caller's descriptors
// themselves, its terminal included, so the size changes nothing.
TEST_F(RunTest, AConsoleSizeChangesNothingOnLinux) {
  const std::string report = Work() + "/report.txt";
  std::string seen[2];
  for (const bool sized : {false, true}) {
    fs::remove(report);
    protocol::RunPayload p = OwnPayload(probe_, {"std", report});
    if (sized) {
      p.ConsoleColumns = 120;
      p.ConsoleRows = 40;
    }
    EXPECT_EQ(PostAsNobody(SocketPath(), p), "HTTP/1.1 200 OK | ") << sized;
    std::ifstream in(report);
    seen[sized] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_FALSE(seen[0].empty());
  EXPECT_EQ(seen[1], seen[0]);
}

// Records that name no descriptor of the caller's: the all-ones value (as
// a Windows client sends INVALID_HANDLE_VALUE, which is also its own
// process's pseudo-handle) gives the program the null device and nothing
// of the caller's; the other values no descriptor can have are refused
// before anything is taken.
TEST_F(RunTest, HandleValuesThatNameNoDescriptor) {
  constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
  const std::string report = Work() + "/report.txt";
  fs::remove(report);
  protocol::RunPayload none = OwnPayload(probe_, {"std", report});
  none.Stdin = kAllOnes;
  EXPECT_EQ(PostAsNobody(SocketPath(), none), "HTTP/1.1 200 OK | ");
  std::string first;
  std::getline(std::ifstream(report), first);
  EXPECT_EQ(first, "/dev/null");

  const struct {
    std::uint64_t protocol::RunPayload::*field;
    std::uint64_t value;
    std::string answer;
  } refused[] = {
      {&protocol::RunPayload::Stdin, kAllOnes - 1,
       "HTTP/1.1 502 Bad Gateway | duplicate stdin handle: no descriptor has the number 18446744073709551614"},
      {&protocol::RunPayload::Stdout, std::uint64_t{1} << 32,
       "HTTP/1.1 502 Bad Gateway | duplicate stdout handle: no descriptor has the number 4294967296"},
      {&protocol::RunPayload::Stderr, 0xFFFFFFFFu,
       "HTTP/1.1 502 Bad Gateway | duplicate stderr handle: no descriptor has the number 4294967295"},
      // The channel has no null device: 0 is none, all ones names nothing.
      {&protocol::RunPayload::Channel, kAllOnes,
       "HTTP/1.1 502 Bad Gateway | duplicate channel handle: no descriptor has the number 18446744073709551615"},
  };
  for (const auto& c : refused) {
    protocol::RunPayload p = OwnPayload(probe_, {"exit", "0"});
    p.*c.field = c.value;
    EXPECT_EQ(PostAsNobody(SocketPath(), p), c.answer);
  }
}

TEST_F(RunTest, RefusedProgramsGetTheExactLine) {
  const std::string unsigned_ = dir_.CopyExecutable(ProbeExecutable(), "unsigned");
  const std::string tampered = dir_.CopyExecutable(ProbeExecutable(), "tampered");
  Sign(tampered);
  std::ofstream(tampered, std::ios::app) << "x";
  const std::string text = Root() + "/text";
  std::ofstream(text) << "plain text, no program\n";
  ::chmod(text.c_str(), 0755);
  Sign(text);
  // Started in place (only root can change it), the file's own execute
  // bits count, as for any start.
  const std::string notExecutable = dir_.CopyExecutable(ProbeExecutable(), "not-executable");
  ::chmod(notExecutable.c_str(), 0644);
  Sign(notExecutable);
  const std::string script = Root() + "/script";
  std::ofstream(script) << "#!/bin/sh\necho a script\n";
  ::chmod(script.c_str(), 0755);
  Sign(script);
  fs::create_directory(Root() + "/dir");
  ::mkfifo((Root() + "/fifo").c_str(), 0644);
  const struct {
    std::string args;
    std::string err;
  } cases[] = {
      {unsigned_ + " exit 0", "remote respond 403: verify executable sign: open " + unsigned_ +
                                  ".sign: No such file or directory"},
      {tampered + " exit 0", "remote respond 403: verify executable sign: crypto/rsa: verification error"},
      {Root() + "/missing", "remote respond 400: open executable: open " + Root() + "/missing: No such file or directory"},
      {Root() + "/dir", "remote respond 400: open executable: open " + Root() + "/dir: Is a directory"},
      {Root() + "/fifo", "remote respond 400: open executable: open " + Root() + "/fifo: not a regular file"},
      {text, "remote respond 502: start executable: fork/exec " + text + ": Exec format error"},
      {notExecutable + " exit 0",
       "remote respond 502: start executable: fork/exec " + notExecutable + ": Permission denied"},
      // Scripts cannot run from the verified bytes (their interpreter would
      // open the file again by its path).
      {script, "remote respond 502: start executable: fork/exec " + script + ": Exec format error"},
  };
  for (const auto& c : cases) {
    if (c.args.starts_with(notExecutable) && NoInPlaceRunsUnder(Root())) continue;
    const Ran r = Exec(c.args);
    EXPECT_EQ(r.status, 128) << c.args;
    EXPECT_EQ(r.err, c.err + "\n") << c.args;
  }
}

// Requests made by hand: the texts of the steps that exec itself never
// provokes.
TEST_F(RunTest, RawRequests) {
  auto post = [&](const std::string& body) {
    const std::string answer = Exchange(SocketPath(), "POST /run HTTP/1.1\r\nContent-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(answer.find("\r\n\r\n") + 4);
  };
  const protocol::RunPayload p = OwnPayload(probe_, {"exit", "0"});
  EXPECT_EQ(post(""), "HTTP/1.1 400 Bad Request | EOF");
  EXPECT_EQ(post(protocol::EncodeRunPayload(p)), "HTTP/1.1 200 OK | ");

  protocol::RunPayload foreign = p;
  foreign.ProcessID = 1;
  EXPECT_EQ(post(protocol::EncodeRunPayload(foreign)),
            "HTTP/1.1 403 Forbidden | process 1 is not the peer of this connection (peer: " +
                std::to_string(::getpid()) + ")");
  protocol::RunPayload badStdin = p;
  badStdin.Stdin = 999999;
  EXPECT_EQ(post(protocol::EncodeRunPayload(badStdin)),
            "HTTP/1.1 502 Bad Gateway | duplicate stdin handle: Bad file descriptor");
  protocol::RunPayload badChannel = p;
  badChannel.Channel = 999999;
  EXPECT_EQ(post(protocol::EncodeRunPayload(badChannel)),
            "HTTP/1.1 502 Bad Gateway | duplicate channel handle: Bad file descriptor");
  protocol::RunPayload noDir = p;
  noDir.WorkingDir = Root() + "/no-such-dir";
  EXPECT_EQ(post(protocol::EncodeRunPayload(noDir)),
            "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ + ": open " + Root() +
                "/no-such-dir: No such file or directory");
  // Keys fold in the Unicode sense: KELVIN SIGN stands for k.
  std::string kelvin = protocol::EncodeRunPayload(noDir);
  kelvin.replace(kelvin.find("\"workingDir\""), 12, "\"wor\\u212AingDir\"");
  EXPECT_EQ(post(kelvin),
            "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ + ": open " + Root() +
                "/no-such-dir: No such file or directory");
  protocol::RunPayload noArgs = p;
  noArgs.Arguments.clear();  // the program path alone
  EXPECT_EQ(post(protocol::EncodeRunPayload(noArgs)), "HTTP/1.1 200 OK | ");
}

// What runs is never looked up by its path again: a file that only root can
// change runs itself (the descriptor that was verified), any other from the
// sealed copy of the verified bytes.
TEST_F(RunTest, WhatRunsIsTheVerifiedFileOrItsSealedCopy) {
  if (auto why = NoInPlaceRunsUnder(Root())) GTEST_SKIP() << *why;
  const std::string nosuid = Root() + "/nosuid";
  fs::create_directory(nosuid);
  const bool mounted = ::mount("none", nosuid.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0;
  const struct {
    const char* name;
    std::string program;
    mode_t mode;
    uid_t owner;
    bool inPlace;
  } cases[] = {
      {"root's, 0755", Root() + "/as-root", 0755, 0, true},
      {"root's, set-user-id", Root() + "/setuid", 04755, 0, true},
      {"root's, group-writable", Root() + "/group-writable", 0775, 0, false},
      {"root's, writable by others", Root() + "/others-writable", 0757, 0, false},
      {"the user's own", Root() + "/users", 0755, kNobody, false},
      {"root's, on a nosuid mount", nosuid + "/probe", 0755, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.program.starts_with(nosuid) && !mounted) continue;  // no mount allowed here
    fs::copy_file(ProbeExecutable(), c.program);
    Sign(c.program);
    ASSERT_EQ(::chown(c.program.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.program.c_str(), c.mode), 0);
    const Ran r = Exec(c.program + " exe");
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.inPlace) {
      EXPECT_EQ(r.out, c.program);
    } else {
      EXPECT_EQ(r.out.rfind("/memfd:tolvane-runas-program", 0), 0u) << r.out;
    }
    // Either way the process is named after the program (as ps, top, pgrep
    // and killall show it), never after the copy (memfd:tolvane-r).
    const Ran comm = Exec(c.program + " comm");
    EXPECT_EQ(comm.status, 0) << comm.err;
    EXPECT_EQ(comm.out, fs::path(c.program).filename().string().substr(0, 15) + "\n");
  }
  if (mounted) ::umount2(nosuid.c_str(), MNT_DETACH);
}

// A program that finds its library beside itself ($ORIGIN: the dynamic
// loader reads /proc/self/exe) runs when it runs in place; from the sealed
// copy it cannot start.
TEST_F(RunTest, AProgramFindsWhatLiesBesideIt) {
  if (auto why = NoInPlaceRunsUnder(Root())) GTEST_SKIP() << *why;
  const std::string program = dir_.CopyExecutable(TOLVANE_ORIGIN_PROBE, "origin-probe");
  dir_.CopyExecutable(TOLVANE_ORIGIN_LIB, fs::path(TOLVANE_ORIGIN_LIB).filename().string());
  Sign(program);
  Ran r = Exec(program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "found beside the program");
  ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
  r = Exec(program + " 2>&1");
  EXPECT_NE(r.out.find("error while loading shared libraries"), std::string::npos) << r.out;
}

// A program that would be copied (it does not run in place) and is larger
// than the copy's bound is refused before anything is copied: a sparse file
// costs its owner nothing, its copy would cost the machine its whole size.
TEST_F(RunTest, AProgramTooLargeToCopyIsRefused) {
  const Ran r = Exec(Work() + "/big", {}, "truncate -s 2G big && head -c 256 /dev/urandom > big.sign && chmod 755 big");
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err,
            "remote respond 403: verify executable sign: the program is larger than 256 MiB, the most that is copied "
            "of a program that does not run in place\n");
}

// A caller plants a library beside root's signed program: in a directory of
// the caller's own, under the name the program's run path ($ORIGIN) looks
// for. Whatever way the caller names the program, the library never loads
// as root: the program runs its own bytes beside its own files, or it is
// refused.
class PlantedLibraryTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Root's program, signed, with its own library beside it.
    program_ = dir_.CopyExecutable(TOLVANE_ORIGIN_PROBE, "origin-probe");
    dir_.CopyExecutable(TOLVANE_ORIGIN_LIB, fs::path(TOLVANE_ORIGIN_LIB).filename().string());
    Sign(program_);
    // The caller's directory: the signature beside the name the program
    // will have there, and the planted library.
    planted_ = Work() + "/planted";
    ASSERT_EQ(::mkdir(planted_.c_str(), 0755), 0);
    fs::copy_file(TOLVANE_PLANTED_LIB, planted_ + "/" + fs::path(TOLVANE_ORIGIN_LIB).filename().string());
    fs::copy_file(program_ + ".sign", planted_ + "/prog.sign");
    for (const auto& e : fs::directory_iterator(planted_)) ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(planted_.c_str(), kNobody, kNobody), 0);
  }

  // Every run of `ran` ended without the planted library.
  static void ExpectNoPlantedLibrary(const Ran& ran) {
    const std::string greeting = "loaded the caller's planted library";  // fixtures/planted_lib.cpp
    EXPECT_EQ(ran.out.find(greeting), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.find(greeting), std::string::npos) << ran.err;
  }

  std::string program_, planted_;
};

// Through another mount namespace: in a user and mount namespace of their
// own (unshare -Urm), the caller binds root's program over a file of their
// directory and names it through /proc/PID/root of a process inside. The
// path is not followed.
TEST_F(PlantedLibraryTest, ThroughAnotherMountNamespace) {
  NamespaceHolder holder("touch " + planted_ + "/prog && mount --bind " + program_ + " " + planted_ + "/prog",
                         planted_ + "/ready");
  const std::string pid = holder.Pid();
  if (pid.empty()) GTEST_SKIP() << "no user and mount namespace for an unprivileged user here: " << holder.Why();
  const std::string path = "/proc/" + pid + "/root" + planted_ + "/prog";
  const Ran r = Exec(path);
  ExpectNoPlantedLibrary(r);
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, "remote respond 400: open executable: open " + path +
                       ": it leads through another process's view of the files (/proc/PID/...), which is not followed\n");
  // Nor is a working directory there, named by the same user in a request
  // of their own (the client itself cannot name a directory outside its
  // own view).
  const std::string workingDir = "/proc/" + pid + "/root" + planted_;
  const std::string answer = RunInAsNobody(SocketPath(), probe_, workingDir);
  holder.End();
  EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ + ": open " + workingDir +
                        ": it leads through another process's view of the files (/proc/PID/...), which is not followed");
}

// Through a hard link that the caller makes to root's program in their own
// directory (where the kernel lets users link to files that are not
// theirs): root's file, but not in root's directory. It runs from the
// sealed copy, where the loader finds no library beside it.
TEST_F(PlantedLibraryTest, ThroughAHardLink) {
  const char* knob = "/proc/sys/fs/protected_hardlinks";
  std::string was;
  std::ifstream(knob) >> was;
  if (was.empty() || !std::ofstream(knob).write("0", 1)) GTEST_SKIP() << "cannot let users link to others' files";
  const Ran r = Exec(planted_ + "/prog 2>&1", {}, "ln " + program_ + " " + planted_ + "/prog");
  std::ofstream(knob) << was;
  ASSERT_TRUE(fs::exists(planted_ + "/prog")) << r.err;
  ExpectNoPlantedLibrary(r);
  EXPECT_NE(r.out.find("error while loading shared libraries"), std::string::npos) << r.out;
}

// A file system of the caller's own (tests/fixtures/fuse_fixture.cpp): its
// files report root as their owner, its mount hides nosuid (as an overlay
// over it would), and what they read as is decided by a process of the
// user nobody. It is mounted at a directory of nobody's inside root's test
// directory.
class CallersFileSystemTest : public RunTest {
 protected:
  void SetUp() override {
    if (std::string(TOLVANE_FUSE_FIXTURE).empty()) GTEST_SKIP() << "libfuse 3 is not installed (scripts/setup installs it)";
    if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "this kernel has no FUSE device";
    RunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mount_ = Root() + "/fuse";
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(mount_.c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override {
    if (fixture_) {
      fixture_->Signal(SIGKILL);
      fixture_->Wait();
    }
    ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Serves `mode` with `files` (see the fixture) at mount_ until it shows.
  void Mount(const std::string& mode, const std::vector<std::string>& files) {
    std::vector<std::string> argv{TOLVANE_FUSE_FIXTURE, mode, mount_};
    argv.insert(argv.end(), files.begin(), files.end());
    fixture_ = std::make_unique<Child>(argv, std::vector<std::pair<std::string, std::string>>{}, false);
    struct stat st {};
    for (int i = 0; i < 100; ++i) {
      if (::stat((mount_ + "/prog.sign").c_str(), &st) == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    GTEST_SKIP() << "the FUSE file system does not mount here: " << fixture_->Err();
  }

  std::string mount_;
  std::unique_ptr<Child> fixture_;
};

// The caller's file reads as root's signed program while the service checks
// it, and as unsigned bytes at every reading after that. The service runs
// what it read: the file is not run in place but from the sealed copy, and
// the audit record names the file and the digest of what ran.
TEST_F(CallersFileSystemTest, AFileThatChangesAfterTheCheckRunsAsChecked) {
  Mount("swap", {probe_, probe_ + ".sign", TOLVANE_UNSIGNED_PROBE});
  if (IsSkipped()) return;
  const std::string program = mount_ + "/prog";
  const Ran r = Exec(program + " args checked");
  EXPECT_EQ(r.out.find("never signed"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, program + "\nargs\nchecked\n");
  const std::string sha = RunToEnd({"/usr/bin/openssl", "dgst", "-sha256", "-r", probe_}, {}, false).out.substr(0, 64);
  const std::string log = daemon_->Err();
  EXPECT_NE(log.find("program=" + program + " sha256=" + sha + " "), std::string::npos) << log;
}

// The same file system under an overlay that the caller mounts in a user
// and mount namespace of their own: the overlay reports root's file on a
// file system the kernel keeps, without FUSE's type. The caller names it
// through /proc/PID/root of a process inside, which is not followed.
TEST_F(CallersFileSystemTest, ThroughAnOverlayInAnotherNamespace) {
  Mount("swap", {probe_, probe_ + ".sign", TOLVANE_UNSIGNED_PROBE});
  if (IsSkipped()) return;
  const std::string layers = Work() + "/layers", ready = layers + "/ready";
  ASSERT_EQ(::mkdir(layers.c_str(), 0755), 0);
  ASSERT_EQ(::chown(layers.c_str(), kNobody, kNobody), 0);
  NamespaceHolder holder("cd " + layers + " && mkdir upper work merged && mount -t overlay overlay -o lowerdir=" +
                             mount_ + ",upperdir=upper,workdir=work merged",
                         ready);
  const std::string pid = holder.Pid();
  if (pid.empty()) {
    GTEST_SKIP() << "no overlay in a user and mount namespace for an unprivileged user here: " << holder.Why();
  }
  const std::string path = "/proc/" + pid + "/root" + layers + "/merged/prog";
  const Ran r = Exec(path + " args checked");
  holder.End();
  EXPECT_EQ(r.out.find("never signed"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, "remote respond 400: open executable: open " + path +
                       ": it leads through another process's view of the files (/proc/PID/...), which is not followed\n");
}

// A file system that stops answering holds the requests that named it, and
// nothing else: while three of nobody's runs wait on it, another user runs a
// program and the service answers /ping; once it is gone, the three end.
TEST_F(CallersFileSystemTest, AFileSystemThatStopsAnsweringHoldsOnlyItsOwnRequests) {
  Mount("stall", {probe_, probe_ + ".sign"});
  if (IsSkipped()) return;
  std::vector<std::unique_ptr<Child>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + mount_ + "/prog args"},
        Env(), true));
  }
  for (int i = 0; i < 100 && fixture_->Out().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(fixture_->Out(), "stalled\n") << fixture_->Err();
  std::this_thread::sleep_for(500ms);  // the other two reach the file system too

  Child other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sh", "-c",
               "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " args served"},
              Env(), false);
  EXPECT_EQ(other.Wait(std::chrono::seconds(15)), 0) << other.Err();
  EXPECT_EQ(other.Out(), probe_ + "\nargs\nserved\n");
  EXPECT_NE(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 204"), std::string::npos);
  for (const auto& s : stalled) EXPECT_EQ(::kill(s->pid(), 0), 0) << "a stalled run ended early: " << s->Err();

  fixture_->Signal(SIGKILL);
  for (const auto& s : stalled) {
    const int status = s->Wait(std::chrono::seconds(15));
    EXPECT_NE(status, 1000 + SIGKILL) << "a stalled run did not end with its file system";
    EXPECT_NE(status, 0) << s->Out();
  }
}

// A directory that only root may enter keeps what it holds from nobody: a
// program there that exists and one that does not get the same answer,
// named directly and through links of nobody's own, and so does a working
// directory there, unless nobody stands in it. A directory that nobody's
// group may enter serves.
TEST_F(RunTest, NoAnswerTellsWhatARootOnlyDirectoryHolds) {
  const std::string secret = Root() + "/secret";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  dir_.CopyExecutable(ProbeExecutable(), "secret/present");  // no signature
  ASSERT_EQ(::mkdir((secret + "/inner").c_str(), 0755), 0);
  auto denied = [](const std::string& path) {
    return "remote respond 400: open executable: open " + path + ": Permission denied\n";
  };
  const std::string links = "ln -sf " + secret + "/present to-present && ln -sf " + secret + "/absent to-absent && " +
                            "ln -sfn " + secret + "/inner to-inner && ln -sfn " + secret + "/elsewhere to-elsewhere";
  for (const std::string name : {"present", "absent", "inner/absent"}) {
    const Ran r = Exec(secret + "/" + name);
    EXPECT_EQ(r.status, 128) << name;
    EXPECT_EQ(r.err, denied(secret + "/" + name)) << name;
  }
  for (const std::string name : {"to-present", "to-absent", "to-inner/x", "to-elsewhere/x"}) {
    const Ran r = Exec(Work() + "/" + name, {}, links);
    EXPECT_EQ(r.status, 128) << name;
    EXPECT_EQ(r.err, denied(Work() + "/" + name)) << name;
  }
  // A working directory there: the client sends its own, so the requests
  // are nobody's own, raw.
  for (const std::string& dir : {secret + "/inner", secret + "/absent", Work() + "/to-inner", Work() + "/to-elsewhere"}) {
    EXPECT_EQ(RunInAsNobody(SocketPath(), probe_, dir),
              "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ + ": open " + dir + ": Permission denied");
  }
  // Nor is the directory that the caller stands in, however it got there
  // (here: it was there before it dropped its rights).
  const std::filesystem::path before = fs::current_path();
  fs::current_path(secret + "/inner");
  const std::string standingThere = RunInAsNobody(SocketPath(), probe_, secret + "/inner");
  fs::current_path(before);
  EXPECT_EQ(standingThere, "HTTP/1.1 200 OK | ");
  // nobody's group (nogroup) may enter.
  ASSERT_EQ(::chown(secret.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0710), 0);
  dir_.CopyExecutable(probe_, "secret/signed");
  fs::copy_file(probe_ + ".sign", secret + "/signed.sign");
  const Ran r = Exec(secret + "/signed args served");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, secret + "/signed\nargs\nserved\n");
}

// The kernel finds a caller's paths with the caller's own rights: what a
// directory that only root may enter holds ("present", a file; "inner", a
// directory; "absent", nothing) never changes an answer, however the path
// gets there. The programs are unsigned: a file found would be told by a
// verification error, a missing one by "No such file".
class CallersRightsTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    secret_ = Root() + "/secret";
    ASSERT_EQ(::mkdir(secret_.c_str(), 0700), 0);
    dir_.CopyExecutable(ProbeExecutable(), "secret/present");
    ASSERT_EQ(::mkdir((secret_ + "/inner").c_str(), 0755), 0);
  }
  static std::string Denied(const std::string& path) {
    return "remote respond 400: open executable: open " + path + ": Permission denied\n";
  }
  std::string DeniedDirectory(const std::string& dir) const {
    return "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ + ": open " + dir + ": Permission denied";
  }
  std::string secret_;
};

// A link whose directory has a real path longer than the system's limit
// (17 directories of 249-character names, reached through two shorter
// links of nobody's own), leading up and into the root-only directory.
TEST_F(CallersRightsTest, ALinkInADirectoryDeeperThanThePathLimit) {
  const std::string name(249, 'd');
  const std::string deep = Root() + "/deep";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  ASSERT_EQ(::chown(deep.c_str(), kNobody, kNobody), 0);
  // deep/D1/.../D17, nobody's; the 8th holds "rest", a link to the 17th.
  std::string eighth = deep, rest;
  os::OwnedHandle at(::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 1; i <= 17; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    ASSERT_EQ(::fchownat(at.get(), name.c_str(), kNobody, kNobody, 0), 0);
    at = os::OwnedHandle(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid());
    if (i <= 8) eighth += "/" + name;
    if (i >= 9) rest += (rest.empty() ? "" : "/") + name;
  }
  ASSERT_GT(eighth.size() + 1 + rest.size(), std::size_t{4096});
  // In the 17th: up 17 to `deep`, one more to the test directory, then in.
  std::string up;
  for (int i = 0; i < 18; ++i) up += "../";
  for (const std::string what : {"present", "absent", "inner"}) {
    ASSERT_EQ(::symlinkat((up + "secret/" + what).c_str(), at.get(), ("to-" + what).c_str()), 0);
  }
  ASSERT_EQ(::symlink(rest.c_str(), (eighth + "/rest").c_str()), 0);
  ASSERT_EQ(::symlink(eighth.c_str(), (Work() + "/deep").c_str()), 0);
  const std::string via = Work() + "/deep/rest/";
  for (const std::string what : {"present", "absent", "inner"}) {
    const Ran r = Exec(via + "to-" + what);
    EXPECT_EQ(r.status, 128) << what;
    EXPECT_EQ(r.err, Denied(via + "to-" + what)) << what;
  }
  for (const std::string what : {"inner", "absent"}) {
    EXPECT_EQ(RunInAsNobody(SocketPath(), probe_, via + "to-" + what), DeniedDirectory(via + "to-" + what)) << what;
  }
}

// A link in the middle of the path that passes through the root-only
// directory and back out to a signed program of nobody's: whether it
// passes through a directory there or through nothing, the answer is the
// same.
TEST_F(CallersRightsTest, ALinkInTheMiddleThatPassesThroughTheDirectory) {
  const std::string home = Work() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  fs::copy_file(probe_, home + "/prog");
  fs::copy_file(probe_ + ".sign", home + "/prog.sign");
  ASSERT_EQ(::chmod((home + "/prog").c_str(), 0755), 0);
  const std::string links = "ln -s " + secret_ + "/inner/../../caller/home via-inner && ln -s " + secret_ +
                            "/absent/../../caller/home via-absent";
  for (const std::string what : {"inner", "absent"}) {
    const std::string path = Work() + "/via-" + what + "/prog";
    const Ran r = Exec(path + " args", {}, what == "inner" ? links : "true");
    EXPECT_EQ(r.status, 128) << what << ": " << r.out;
    EXPECT_EQ(r.err, Denied(path)) << what;
    EXPECT_EQ(RunInAsNobody(SocketPath(), probe_, Work() + "/via-" + what), DeniedDirectory(Work() + "/via-" + what))
        << what;
  }
}

// Six of nobody's requests at once name a link of nobody's own that a
// seventh thread flips between a FIFO of nobody's and a file in the
// root-only directory, once with the file there and once without it. Every
// answer is one of the two that nobody could have told itself: the FIFO's
// and a refusal; unexpected answers are listed with their counts.
TEST_F(CallersRightsTest, ALinkFlippedBetweenAFifoAndTheDirectory) {
  constexpr int kRequests = 20000;
  const std::string flip = Work() + "/flip", fifo = Work() + "/fifo";
  const std::string refused = "HTTP/1.1 400 Bad Request | open executable: open " + flip + ": Permission denied";
  const std::string aFifo = "HTTP/1.1 400 Bad Request | open executable: open " + flip + ": not a regular file";
  const std::string target = secret_ + "/present";
  auto attack = [&] {
    ForkedNobody nobody([&] {
      ::unlink(fifo.c_str());
      if (::mkfifo(fifo.c_str(), 0644) != 0) return std::string("mkfifo failed");
      // The link is there before the first request, and the flips replace
      // it (rename), so no request can find it missing.
      ::unlink(flip.c_str());
      if (::symlink(fifo.c_str(), flip.c_str()) != 0) return std::string("symlink failed");
      std::atomic<bool> done{false};
      std::thread flipper([&] {
        for (int i = 0; !done; ++i) {
          const std::string tmp = flip + ".new";
          ::unlink(tmp.c_str());
          if (::symlink(i % 2 == 0 ? fifo.c_str() : target.c_str(), tmp.c_str()) != 0) continue;
          ::rename(tmp.c_str(), flip.c_str());
        }
      });
      std::mutex lock;
      std::map<std::string, int> answers;
      std::atomic<int> sent{0};
      std::vector<std::thread> askers;
      protocol::RunPayload p = OwnPayload(flip, {});
      p.ProcessID = static_cast<std::uint32_t>(::getpid());
      const std::string body = protocol::EncodeRunPayload(p);
      const std::string request = "POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      for (int t = 0; t < 6; ++t) {
        askers.emplace_back([&] {
          while (sent++ < kRequests) {
            const std::string answer = Exchange(SocketPath(), request, false);
            const std::string line = answer.substr(0, answer.find("\r\n")) + " | " +
                                     (answer.find("\r\n\r\n") == std::string::npos
                                          ? std::string()
                                          : answer.substr(answer.find("\r\n\r\n") + 4));
            std::lock_guard held(lock);
            ++answers[line];
          }
        });
      }
      for (auto& a : askers) a.join();
      done = true;
      flipper.join();
      std::string told;
      for (const auto& [line, n] : answers) told += std::to_string(n) + " x " + line + "\n";
      return told;
    });
    return nobody.Result(std::chrono::minutes(5));
  };
  for (const bool present : {true, false}) {
    if (!present) {
      ASSERT_EQ(::unlink(target.c_str()), 0);
    }
    const std::string told = attack();
    std::istringstream lines(told);
    int fifos = 0, refusals = 0, total = 0;
    std::string unexpected;
    for (std::string line; std::getline(lines, line);) {
      const int n = std::stoi(line);
      const std::string what = line.substr(line.find(" x ") + 3);
      total += n;
      if (what == aFifo) {
        fifos += n;
      } else if (what == refused) {
        refusals += n;
      } else {
        unexpected += line + "\n";
      }
    }
    EXPECT_EQ(total, kRequests) << (present ? "present: " : "absent: ") << told;
    EXPECT_EQ(unexpected, "") << (present ? "with the file there" : "without the file");
    // Both ways of the link were met: the race was run.
    EXPECT_GT(fifos, 0) << told;
    EXPECT_GT(refusals, 0) << told;
  }
}

// What the caller may reach still serves, by its supplementary groups as
// the socket recorded them: root's signed program that the caller may not
// read (0711), in a directory that only the caller's supplementary group
// may enter (0710), runs, and so does a working directory there; without
// that group, both are refused.
TEST_F(CallersRightsTest, WhatTheCallersGroupsReachServes) {
  constexpr unsigned kGroup = 4242;
  ASSERT_EQ(::chown(secret_.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(secret_.c_str(), 0710), 0);
  const std::string program = dir_.CopyExecutable(probe_, "secret/signed");
  fs::copy_file(probe_ + ".sign", program + ".sign");
  ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
  auto run = [&](const std::string& groups, const std::string& dir, const std::string& args) {
    return RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", groups, "/bin/sh", "-c",
                     "cd " + dir + " && exec " + exe_ + " exec " + args},
                    Env(), false);
  };
  Ran r = run("--groups=" + std::to_string(kGroup), Work(), program + " args served");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, program + "\nargs\nserved\n");
  r = run("--groups=" + std::to_string(kGroup), secret_ + "/inner", probe_ + " cwd");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, secret_ + "/inner");
  r = run("--clear-groups", Work(), program);
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, Denied(program));
}

// A directory that the caller may reach but not enter is no working
// directory for it: the kernel's own check for entering, made as the caller.
TEST_F(CallersRightsTest, ADirectoryTheCallerMayReachButNotEnter) {
  const std::string closed = Work() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  EXPECT_EQ(RunInAsNobody(SocketPath(), probe_, closed),
            "HTTP/1.1 502 Bad Gateway | start executable: fork/exec " + probe_ + ": chdir " + closed + ": Permission denied");
  ASSERT_EQ(::chmod(closed.c_str(), 0701), 0);
  EXPECT_EQ(RunInAsNobody(SocketPath(), probe_, closed), "HTTP/1.1 200 OK | ");
}

// A file that the kernel makes up as it is read, named through a link of
// the caller's own as a program or as its signature: refused before
// anything of it is read, with what it is. (/proc/version and the
// uevent counter are harmless to read; the point is that they are not.)
TEST_F(RunTest, AFileTheKernelMakesUpIsNeverRead) {
  const struct {
    const char* file;
    const char* type;
  } files[] = {{"/proc/version", "proc"}, {"/sys/kernel/uevent_seqnum", "sysfs"}};
  const std::string refusal = ": a file of the kernel's own %s file system, which makes up what it holds as it is read, "
                              "is not read\n";
  auto text = [&](const std::string& type) {
    std::string t = refusal;
    return t.replace(t.find("%s"), 2, type);
  };
  for (const auto& f : files) {
    if (::access(f.file, R_OK) != 0) continue;
    const std::string program = Work() + "/kernel-made", mine = Work() + "/mine";
    const std::string links = "rm -f kernel-made* mine* && ln -s " + std::string(f.file) +
                              " kernel-made && head -c 256 /dev/zero > kernel-made.sign && cp " + probe_ +
                              " mine && ln -s " + f.file + " mine.sign";
    Ran r = Exec(program, {}, links);
    EXPECT_EQ(r.status, 128) << f.file;
    EXPECT_EQ(r.err, "remote respond 400: open executable: open " + program + text(f.type)) << f.file;
    r = Exec(mine);
    EXPECT_EQ(r.status, 128) << f.file;
    EXPECT_EQ(r.err, "remote respond 403: verify executable sign: open " + mine + ".sign" + text(f.type)) << f.file;
  }
}

// Root's signed program in root's 0755 directory in a sticky directory
// that everybody may write (as /tmp/tool/prog), whose run path is
// $ORIGIN/../lib. While that library directory is root's, the program runs
// in place and finds root's library; once it is gone and nobody makes it
// with a library of their own, the program runs from the sealed copy,
// where no such directory is found: the planted library never loads.
TEST_F(RunTest, ARunPathOutsideTheProgramsDirectoryIsJudgedToo) {
  if (auto why = NoInPlaceRunsUnder(Root())) GTEST_SKIP() << *why;
  const std::string tmp = Root() + "/tmp", tool = tmp + "/tool", lib = tmp + "/lib";
  const std::string libName = fs::path(TOLVANE_ORIGIN_LIB).filename().string();
  ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(tool.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(lib.c_str(), 0755), 0);
  const std::string program = dir_.CopyExecutable(TOLVANE_UPDIR_PROBE, "tmp/tool/prog");
  dir_.CopyExecutable(TOLVANE_ORIGIN_LIB, "tmp/lib/" + libName);
  Sign(program);
  Ran r = Exec(program);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "found beside the program");

  fs::remove_all(lib);
  fs::copy_file(TOLVANE_PLANTED_LIB, Work() + "/" + libName);
  ::chmod((Work() + "/" + libName).c_str(), 0644);
  r = Exec(program + " 2>&1", {}, "mkdir " + lib + " && cp " + libName + " " + lib + "/");
  ASSERT_TRUE(fs::exists(lib + "/" + libName)) << r.err;
  const std::string greeting = "loaded the caller's planted library";  // fixtures/planted_lib.cpp
  EXPECT_EQ(r.out.find(greeting), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error while loading shared libraries"), std::string::npos) << r.out;
}

// Waits up to 5 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// What a program starts ends with it: when its client goes away, and when
// the service stops (local-daemon's Ctrl+C). The probe starts a process
// that would run for 30 s, then sleeps as long itself.
TEST_F(RunTest, WhatTheProgramStartedEndsWithItsClientAndWithTheService) {
  auto startTree = [&](const std::string& name) {
    auto client = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " tree 30000 > " + name},
        Env(), true);
    std::string shown;
    Eventually([&] {
      std::ifstream(Work() + "/" + name) >> shown >> shown;
      return !shown.empty() && shown != "started";
    });
    return std::make_pair(std::move(client), shown.empty() ? 0ul : std::stoul(shown));
  };
  auto [client, grandchild] = startTree("tree1.txt");
  ASSERT_NE(grandchild, 0ul) << client->Err();
  EXPECT_TRUE(ProcessRuns(grandchild));
  client->Signal(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcessRuns(grandchild); })) << "the program's child outlived the client";

  auto [second, another] = startTree("tree2.txt");
  ASSERT_NE(another, 0ul) << second->Err();
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->Wait(10s), 0) << daemon_->Err();
  EXPECT_TRUE(Eventually([&] { return !ProcessRuns(another); })) << "the program's child outlived the service";
  EXPECT_NE(second->Wait(10s), 1000 + SIGKILL) << "the client did not end with the service";
}

// For an attacker's own process: starts `exe exec PROGRAM WORDS...` as its
// child in `workingDir`, with the test's SystemDrive (`env`), the client's
// descriptor `stream` on a pipe. What it wrote there once it ended (at most
// `timeout` of reading), after its exit status and a blank; the status is
// 1000 when it did not exit by itself.
class AttackersClient {
 public:
  AttackersClient(const std::string& exe, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::string& workingDir, std::vector<std::string> words, int stream) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    words.insert(words.begin(), {exe, "exec"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe[1], stream);
      ::setenv(env[0].first.c_str(), env[0].second.c_str(), 1);
      if (::chdir(workingDir.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(127);
    }
    ::close(pipe[1]);
    read_ = pipe[0];
  }
  bool Started() const { return pid_ > 0; }
  std::string Result(std::chrono::milliseconds timeout) {
    const std::string got = ReadUntil(read_, std::string::npos, timeout);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(read_);
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 1000) + " " + got;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
};

// A program that does not run in place, small enough when the service looks
// at its size, grows before its copy ends: nobody watches the signature
// file, which the service opens right after that look, and extends the
// program past the copy's bound the moment it does. (The file starts just
// under the bound, so the copy is still being made when it grows; a sparse
// extension costs its owner nothing, its copy would cost the machine all of
// it.) The copy stops at the bound, with the size bound's answer.
TEST_F(RunTest, AProgramThatGrowsDuringItsCopyIsRefusedAtTheBound) {
  const std::string program = Work() + "/grows", work = Work(), exe = exe_;
  const auto env = Env();
  ForkedNobody attacker([&] {
    const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 || ::ftruncate(fd, off_t{250} << 20) != 0) return std::string("<no program>");
    std::ofstream(program + ".sign", std::ios::binary) << std::string(256, 's');
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, (program + ".sign").c_str(), IN_OPEN) < 0) return std::string("<no watch>");
    AttackersClient client(exe, env, work, {program}, 2);
    if (!client.Started()) return std::string("<no client>");
    pollfd p{watch, POLLIN, 0};
    const bool grew = ::poll(&p, 1, 20000) == 1 && ::ftruncate(fd, off_t{300} << 20) == 0;
    return std::string(grew ? "grew | " : "never grew | ") + client.Result(30s);
  });
  EXPECT_EQ(attacker.Result(60s),
            "grew | 128 remote respond 403: verify executable sign: the program is larger than 256 MiB, the most that "
            "is copied of a program that does not run in place\n");
}

// How many program copies (memory files) the process `pid` holds open.
int HeldCopies(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    if (fs::read_symlink(it->path(), gone).string().starts_with("/memfd:")) ++count;
  }
  return count;
}

// The copies of one user's runs share a bound of 512 MiB, while they are
// made and while their programs run. A program of 96 MiB that is nobody's
// own, so that every run copies it: eight of nobody's runs at once hit the
// bound, and those that pass it are answered 429 with its text, while
// another user (uid 65533) runs the same program from a copy of its own and
// /ping is answered. What a run charged is given back however it ended
// (refused at the bound, or its client gone): afterwards nobody holds five
// copies again (480 MiB), and a sixth is refused.
TEST_F(RunTest, OneUsersCopiesShareABoundThatKeepsNoOtherUserOut) {
  const std::string program = dir_.CopyExecutable(probe_, "large");
  ASSERT_EQ(::truncate(program.c_str(), off_t{96} << 20), 0);  // zeros after its end, which a program ignores
  Sign(program);
  ASSERT_EQ(::chown(program.c_str(), kNobody, kNobody), 0);
  const std::string refused =
      "remote respond 429: verify executable sign: the program copies held for this user's runs would pass 512 MiB, "
      "the most one user's runs may hold at once\n";
  // A run of nobody's whose program holds its copy until its client is
  // killed; it prints "started PID" once it runs.
  auto hold = [&] {
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + program + " tree 60000"},
        Env(), true);
  };
  // Waits until the run's program has started, or the run has ended; true
  // when it started.
  auto started = [](Child& run) {
    for (int i = 0; i < 600 && !run.Out().starts_with("started ") && ProcessRuns(run.pid()); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return run.Out().starts_with("started ");
  };
  auto endAll = [&](std::vector<std::unique_ptr<Child>>& runs) {
    for (auto& run : runs) run->Signal(SIGKILL);
    for (auto& run : runs) run->Wait();
    runs.clear();
    // Each copy goes with its run, once its program has been ended.
    EXPECT_TRUE(Eventually([&] { return HeldCopies(daemon_->pid()) == 0; })) << "copies outlived their runs";
  };

  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(hold());
  int running = 0;
  for (auto& run : runs) {
    if (started(*run)) {
      ++running;
      continue;
    }
    EXPECT_EQ(run->Wait(), 128);
    EXPECT_EQ(run->Err(), refused);
  }
  RecordProperty("runs held at once", running);
  EXPECT_LE(running, 5) << "more than 512 MiB of one user's copies at once";
  EXPECT_LT(running, 8);
  Child other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sh", "-c",
               "cd " + Work() + " && exec " + exe_ + " exec " + program + " args served"},
              Env(), false);
  EXPECT_EQ(other.Wait(30s), 0) << other.Err();
  EXPECT_EQ(other.Out(), program + "\nargs\nserved\n");
  EXPECT_NE(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 204"), std::string::npos);
  endAll(runs);

  std::this_thread::sleep_for(100ms);  // the charge goes right after the copy
  for (int i = 0; i < 5; ++i) {
    runs.push_back(hold());
    EXPECT_TRUE(started(*runs.back())) << "run " << i << ": " << runs.back()->Err();
  }
  auto sixth = hold();
  EXPECT_FALSE(started(*sixth));
  EXPECT_EQ(sixth->Wait(), 128);
  EXPECT_EQ(sixth->Err(), refused);
  endAll(runs);
}

// The text of a file, empty when it cannot be read.
std::string TextOf(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether every thread of process `pid` has ended (the process is gone or
// a zombie that can be reaped).
bool Ended(pid_t pid) {
  std::error_code e;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", e)) {
    if (ProcessRuns(std::stoul(task.path().filename().string()))) return false;
  }
  return true;
}

// The record `p` posted on the connection `s` (a raw client of the test's
// own); false when it could not be written whole.
bool PostOn(int s, protocol::RunPayload p) {
  const std::string body = protocol::EncodeRunPayload(p);
  const std::string request =
      "POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// The first line of what arrives on `s` within `timeout`; empty when nothing.
std::string FirstLineOn(int s, std::chrono::milliseconds timeout) {
  const std::string got = ReadUntil(s, 4096, timeout);
  return got.substr(0, got.find("\r\n"));
}

// While one user's program cannot end, another user's run and /ping are
// served.
void ExpectAnotherUserServed(const std::string& root, const std::string& work, const std::string& exe,
                             const std::string& probe, const std::string& socket) {
  Child other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sh", "-c",
               "cd " + work + " && exec " + exe + " exec " + probe + " args served"},
              {{"SystemDrive", root}}, false);
  EXPECT_EQ(other.Wait(std::chrono::seconds(15)), 0) << other.Err();
  EXPECT_EQ(other.Out(), probe + "\nargs\nserved\n");
  EXPECT_NE(Exchange(socket, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 204"), std::string::npos);
}

// A file that the caller lends (tests/fixtures/fuse_fixture.cpp, "noflush")
// whose every close(2) waits without end: its file system never answers
// FLUSH. It is lent as standard input and as the channel. Only the
// program's own process ever holds it: the program runs with it (and the
// channel at 3), the service serves another user while the program cannot
// end, the run's record is written once its client has gone (the program
// was let go), and the service stops at once on SIGINT (its own stop, with
// status 0) and on SIGTERM (the default end).
TEST_F(CallersFileSystemTest, ALentFileThatNeverFlushesHoldsOnlyItsProgram) {
  const struct {
    const char* name;
    bool asChannel;
    int stop;
    int stopped;
  } cases[] = {{"stdin", false, SIGINT, 0}, {"channel", true, SIGTERM, 1000 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!daemon_) StartDaemon(false);
    Mount("noflush", {probe_, probe_ + ".sign"});
    if (IsSkipped()) return;
    const std::string lent = mount_ + "/prog.sign";
    const std::string report = Work() + "/lent-" + c.name + ".txt", release = report + ".release",
                      answer = report + ".answer";
    // The client tells through a file: the pipe of a result would close
    // only once the file it lent has (an ending process releases what it
    // closed only after it has closed everything).
    ForkedNobody client([&] {
      auto tell = [&](const std::string& text) {
        std::ofstream(answer) << text;
        return std::string();
      };
      const int s = ConnectUnix(SocketPath());
      const int f = ::open(lent.c_str(), O_RDONLY | O_CLOEXEC);
      if (s < 0 || f < 0) return tell("no connection or no file");
      protocol::RunPayload p = OwnPayload(probe_, {"limits", report});
      p.ProcessID = static_cast<std::uint32_t>(::getpid());
      (c.asChannel ? p.Channel : p.Stdin) = static_cast<std::uint64_t>(f);
      if (!PostOn(s, p)) return tell("not sent");
      while (!fs::exists(release)) std::this_thread::sleep_for(10ms);
      const std::string answered = FirstLineOn(s, 100ms);
      ::close(s);  // the client goes away
      return tell("answer before leaving: [" + answered + "]");
    });
    EXPECT_TRUE(Eventually([&] { return !TextOf(report).empty(); })) << "the program never ran: " << daemon_->Err();
    const std::string ran = TextOf(report);
    EXPECT_NE(ran.find(c.asChannel ? "channel 3 " + lent + "\n" : "0 " + lent + "\n"), std::string::npos) << ran;
    // The program has ended and its process waits on the file system.
    EXPECT_TRUE(Eventually([&] { return fixture_->Out() == "flush\n"; })) << fixture_->Out();
    ExpectAnotherUserServed(Root(), Work(), exe_, probe_, SocketPath());
    std::ofstream(release).put('\n');
    EXPECT_TRUE(Eventually([&] { return !TextOf(answer).empty(); }));
    EXPECT_EQ(TextOf(answer), "answer before leaving: []");
    const std::string record = "INFO run pid=" + std::to_string(client.pid()) + " ";
    EXPECT_TRUE(Eventually([&] {
      const std::string log = daemon_->Err();
      const std::size_t at = log.find(record);
      return at != std::string::npos && log.find("status=200 ended=\"let go\" duration=", at) != std::string::npos;
    })) << daemon_->Err();
    // Stopped at once: every thread of the service has ended (none waits
    // on the file system).
    daemon_->Signal(c.stop);
    EXPECT_TRUE(Eventually([&] { return Ended(daemon_->pid()); })) << "the service does not stop";
    // What waits on the file system ends with it.
    fixture_->Signal(SIGKILL);
    EXPECT_EQ(daemon_->Wait(10s), c.stopped) << daemon_->Err();
    daemon_.reset();
    fixture_->Wait();
    fixture_.reset();
    client.Kill();
    ::umount2(mount_.c_str(), MNT_DETACH);
  }
}

// The job-control socket of a program on a terminal is the one descriptor
// of a caller's that the service itself holds. A file of the caller's FUSE
// file system whose FLUSH is never answered, named there instead, is
// refused by what its link in /proc says, before any process takes it:
// nothing waits on the file system (it never sees a FLUSH), another user
// is served, and the service stops at once.
TEST_F(CallersFileSystemTest, AJobControlDescriptorThatIsNoLocalSocketHoldsNobody) {
  Mount("noflush", {probe_, probe_ + ".sign"});
  if (IsSkipped()) return;
  const std::string lent = mount_ + "/prog.sign", answer = Work() + "/job-control.answer";
  // The client tells through a file and keeps its own copy open: its end
  // would wait on the file system too.
  ForkedNobody client([&] {
    auto tell = [&](const std::string& text) {
      std::ofstream(answer) << text;
      for (;;) std::this_thread::sleep_for(1s);
      return std::string();
    };
    const int s = ConnectUnix(SocketPath());
    const int f = ::open(lent.c_str(), O_RDONLY | O_CLOEXEC);
    if (s < 0 || f < 0) return tell("no connection or no file");
    protocol::RunPayload p = OwnPayload(probe_, {"exit", "0"});
    p.ProcessID = static_cast<std::uint32_t>(::getpid());
    p.Terminal = static_cast<std::uint64_t>(f);
    if (!PostOn(s, p)) return tell("not sent");
    std::string got = ReadUntil(s, std::string::npos, 20s);
    ::close(s);
    got.erase(0, got.find("\r\n\r\n") + 4);
    return tell(got.substr(0, got.find('\n')) + " | " + std::to_string(f));
  });
  EXPECT_TRUE(Eventually([&] { return !TextOf(answer).empty(); }));
  const std::string got = TextOf(answer);
  const std::string number = got.substr(got.rfind(' ') + 1);
  EXPECT_EQ(got, "duplicate terminal handle: descriptor " + number + " is not a local socket | " + number)
      << daemon_->Err();
  ExpectAnotherUserServed(Root(), Work(), exe_, probe_, SocketPath());
  // No process of the service's took it, so none closed it.
  EXPECT_EQ(fixture_->Out(), "");
  daemon_->Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return Ended(daemon_->pid()); })) << "the service does not stop";
  fixture_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(10s), 1000 + SIGTERM) << daemon_->Err();
  daemon_.reset();
  fixture_->Wait();
  fixture_.reset();
  client.Kill();
  ::umount2(mount_.c_str(), MNT_DETACH);
}

// A job-control descriptor that is no local socket is refused: a pipe and
// a file by what their links in /proc name, before any process takes them;
// a socket of another family by the process that takes and judges it.
TEST_F(RunTest, AJobControlDescriptorMustBeALocalSocket) {
  const std::string file = Work() + "/job-control-file";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0666);
  const struct {
    const char* name;
    std::function<int()> open;
  } cases[] = {
      {"pipe", [] {
         int p[2];
         return ::pipe(p) == 0 ? p[0] : -1;
       }},
      {"file", [&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }},
      {"udp socket", [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForkedNobody caller([&] {
      const int f = c.open();
      if (f < 0) return std::string("no descriptor");
      protocol::RunPayload p = OwnPayload(probe_, {"exit", "0"});
      p.ProcessID = static_cast<std::uint32_t>(::getpid());
      p.Terminal = static_cast<std::uint64_t>(f);
      const std::string body = protocol::EncodeRunPayload(p);
      const std::string answer = Exchange(SocketPath(),
                                          "POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body,
                                          false);
      return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(answer.find("\r\n\r\n") + 4) + " | " +
             std::to_string(f);
    });
    const std::string got = caller.Result();
    const std::string number = got.substr(got.rfind(' ') + 1);
    EXPECT_EQ(got, "HTTP/1.1 502 Bad Gateway | duplicate terminal handle: descriptor " + number +
                       " is not a local socket | " + number);
  }
}

// The processes that one user's runs let go are bounded while they last.
// Twenty runs of nobody's at once lend the same file of nobody's FUSE file
// system whose FLUSH is never answered as standard input: each program
// ends, its process waits as it closes the file, and once the client has
// gone each is let go. At more than 16 of them, nobody's next run is
// refused at once (429), and its record says why; another user is served
// meanwhile. Once the file system's daemon has gone, the processes end and
// nobody's runs are served again.
TEST_F(CallersFileSystemTest, ProgramsLetGoAreBoundedPerUser) {
  constexpr int kRuns = 20;  // more than the bound: all start before one is let go
  Mount("noflush", {probe_, probe_ + ".sign"});
  if (IsSkipped()) return;
  const std::string lent = mount_ + "/prog.sign", reports = Work() + "/let-go", release = reports + ".release",
                    answer = reports + ".answer";
  ASSERT_EQ(::mkdir(reports.c_str(), 0777), 0);
  ::chmod(reports.c_str(), 0777);
  auto report = [&](int i) { return reports + "/" + std::to_string(i); };
  // The client keeps its own copy of the file open to the end (its close
  // would wait too) and tells through a file.
  ForkedNobody client([&] {
    auto tell = [&](const std::string& text) {
      std::ofstream(answer) << text;
      for (;;) std::this_thread::sleep_for(1s);
      return std::string();
    };
    const int f = ::open(lent.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return tell("no file");
    std::vector<int> connections;
    for (int i = 0; i < kRuns; ++i) {
      const int s = ConnectUnix(SocketPath());
      if (s < 0) return tell("no connection");
      protocol::RunPayload p = OwnPayload(probe_, {"limits", report(i)});
      p.ProcessID = static_cast<std::uint32_t>(::getpid());
      p.Stdin = static_cast<std::uint64_t>(f);
      if (!PostOn(s, p)) return tell("not sent");
      connections.push_back(s);
    }
    while (!fs::exists(release)) std::this_thread::sleep_for(10ms);
    for (const int s : connections) ::close(s);  // the client goes away
    return tell("gone");
  });
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(Eventually([&] { return !TextOf(report(i)).empty(); })) << "run " << i << " never ran: " << TextOf(answer);
  }
  EXPECT_TRUE(Eventually([&] { return fixture_->Out() == "flush\n"; })) << fixture_->Out();
  std::ofstream(release).put('\n');
  auto records = [&](const std::string& what) {
    const std::string log = daemon_->Err();
    int n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return records("status=200 ended=\"let go\"") == kRuns; })) << daemon_->Err();
  EXPECT_EQ(TextOf(answer), "gone");

  const Ran refused = Exec(probe_ + " args refused");
  EXPECT_EQ(refused.status, 128);
  EXPECT_EQ(refused.err,
            "remote respond 429: too many programs of this user that were let go and have not ended (16)\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(records(" status=429 refused=\"let go\" duration="), 1) << daemon_->Err();
  ExpectAnotherUserServed(Root(), Work(), exe_, probe_, SocketPath());

  // Without its daemon the file system answers every FLUSH with an error:
  // the processes end, are reaped, and count no more.
  fixture_->Signal(SIGKILL);
  fixture_->Wait();
  EXPECT_TRUE(Eventually([&] { return Exec(probe_ + " args served").status == 0; })) << daemon_->Err();
  const Ran served = Exec(probe_ + " args served");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, probe_ + "\nargs\nserved\n");
  client.Kill();
}

// The threads of process `pid` that carry the user id `uid` as their real,
// effective, saved or file-system id (the "Uid:" line of
// /proc/PID/task/TID/status, which every user may read).
std::vector<pid_t> ThreadsCarrying(pid_t pid, unsigned uid) {
  std::vector<pid_t> found;
  std::error_code e;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", e)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      for (unsigned id; ids >> id;) {
        if (id == uid) {
          found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
          break;
        }
      }
    }
  }
  return found;
}

// A lookup of nobody's that does not end while the file system lives: the
// program is "prog" of a FUSE file system of nobody's own that never answers
// its lookup (tests/fixtures/fuse_fixture.cpp, "nolookup"), so the thread of
// the service that resolves the path with nobody's rights waits there.
class StalledLookupTest : public CallersFileSystemTest {
 protected:
  static constexpr unsigned kOtherUser = 65533;

  // Starts the lookup and waits until the file system has been asked.
  void StallALookup() {
    if (!daemon_) StartDaemon(false);
    Mount("nolookup", {probe_, probe_ + ".sign"});
    if (IsSkipped()) return;
    const std::string program = mount_ + "/prog", socket = SocketPath();
    client_ = std::make_unique<ForkedNobody>([program, socket] {
      const int s = ConnectUnix(socket);
      if (s < 0 || !PostOn(s, OwnPayload(program, {"exit", "0"}))) return std::string("not sent");
      const std::string got = ReadUntil(s, std::string::npos, 60s);
      const std::size_t body = got.find("\r\n\r\n");
      return got.substr(0, got.find("\r\n")) + " | " + (body == std::string::npos ? "" : got.substr(body + 4));
    });
    ASSERT_TRUE(Eventually([&] { return fixture_->Out() == "lookup\n"; })) << fixture_->Out() << fixture_->Err();
  }

  // Runs `attack` as nobody on the thread of the service that carries
  // nobody's user id, which nobody finds itself: "TID: WHAT attack TOLD".
  std::string OnTheThread(const std::function<std::string(pid_t service, pid_t thread)>& attack) {
    const pid_t service = daemon_->pid();
    ForkedNobody attacker([&] {
      const std::vector<pid_t> threads = ThreadsCarrying(service, kNobody);
      if (threads.size() != 1) return "threads carrying nobody's id: " + std::to_string(threads.size());
      return std::to_string(threads[0]) + ": " + attack(service, threads[0]);
    });
    return attacker.Result(10s);
  }

  // The file system goes: the lookup fails, and its request is answered.
  void EndTheFileSystem() {
    fixture_->Signal(SIGKILL);
    fixture_->Wait();
    fixture_.reset();
    const std::string answer = client_->Result(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request | open executable: open " + mount_ + "/prog: ")) << answer;
    ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // The other user is answered at once: a /ping and a run of the probe.
  void ExpectTheOtherUserServedAtOnce() {
    const std::string socket = SocketPath();
    ForkedNobody ping(
        [socket] {
          const std::string answer = Exchange(socket, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", true, 1s);
          return answer.substr(0, answer.find("\r\n"));
        },
        kOtherUser);
    EXPECT_EQ(ping.Result(2s), "HTTP/1.1 204 No Content");
    Child other({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
                 "--clear-groups", "/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " args served"},
                Env(), false);
    EXPECT_EQ(other.Wait(1s), 0) << other.Err();
    EXPECT_EQ(other.Out(), probe_ + "\nargs\nserved\n");
  }

  std::unique_ptr<ForkedNobody> client_;
};

// What the kernel lets a process do to a thread that carries its user id as
// the thread's real or saved one: signal it (tgkill: SIGSTOP stops the whole
// service, SIGKILL ends it) and limit the whole process (prlimit: no
// descriptor more, so no connection accepted). nobody tries each on the
// thread that resolves its stalled path; each is refused, the other user
// is served at once, and the service stops at once once the file system is
// gone.
TEST_F(StalledLookupTest, TheCallerCannotSignalOrLimitTheThreadOfItsLookup) {
  const struct {
    const char* name;
    std::function<int(pid_t, pid_t)> attack;
  } cases[] = {
      {"SIGSTOP", [](pid_t p, pid_t t) { return static_cast<int>(::syscall(SYS_tgkill, p, t, SIGSTOP)); }},
      {"SIGKILL", [](pid_t p, pid_t t) { return static_cast<int>(::syscall(SYS_tgkill, p, t, SIGKILL)); }},
      {"no descriptors", [](pid_t, pid_t t) {
         const rlimit none{0, 0};
         return ::prlimit(t, RLIMIT_NOFILE, &none, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallALookup();
    if (IsSkipped() || HasFatalFailure()) return;
    const pid_t service = daemon_->pid();
    rlimit limit{};
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, nullptr, &limit), 0);
    {
      // Whatever the attack did is undone, also when the test fails.
      auto undo = util::scope_exit([&] {
        ::kill(service, SIGCONT);
        ::prlimit(service, RLIMIT_NOFILE, &limit, nullptr);
      });
      const std::string told = OnTheThread([&](pid_t p, pid_t t) {
        return c.attack(p, t) == 0 ? std::string("done") : std::string(std::strerror(errno));
      });
      EXPECT_TRUE(told.ends_with(": " + std::string(std::strerror(EPERM)))) << told;
      ExpectTheOtherUserServedAtOnce();
      // A signal that the waiting thread took would act as it returns.
      EndTheFileSystem();
      ExpectTheOtherUserServedAtOnce();
    }
    daemon_->Signal(SIGTERM);
    EXPECT_TRUE(Eventually([&] { return Ended(service); })) << "the service does not stop";
    EXPECT_EQ(daemon_->Wait(10s), 1000 + SIGTERM) << daemon_->Err();
    daemon_.reset();
    client_.reset();
  }
}

// What the kernel lets another process of the thread's owner change of a
// thread: its sched_attr as sched_getattr reports it (policy, flags,
// nice), the CPUs it may run on, and its I/O priority.
struct ThreadScheduling {
  struct {
    std::uint32_t size = 56, policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0, deadline = 0, period = 0;
    std::uint32_t utilMin = 0, utilMax = 0;
  } attributes;
  cpu_set_t cpus{};
  long io = 0;

  static ThreadScheduling Of(pid_t tid) {
    ThreadScheduling s;
    if (::syscall(SYS_sched_getattr, tid, &s.attributes, sizeof s.attributes, 0) != 0) s.attributes.policy = ~0u;
    if (::sched_getaffinity(tid, sizeof s.cpus, &s.cpus) != 0) CPU_ZERO(&s.cpus);
    s.io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
    return s;
  }
  std::string Text() const {
    std::string cpuList;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) cpuList += " " + std::to_string(cpu);
    }
    return "policy " + std::to_string(attributes.policy) + " flags " + std::to_string(attributes.flags) + " nice " +
           std::to_string(attributes.nice) + " priority " + std::to_string(attributes.priority) + " clamps " +
           std::to_string(attributes.utilMin) + "-" + std::to_string(attributes.utilMax) + " I/O " +
           std::to_string(io) + " CPUs" + cpuList;
  }
};

// nobody tries to give the thread that resolves its stalled path the
// lowest priority there is (nice 19, SCHED_IDLE, one CPU, the idle I/O
// class), which would stay with the thread as it goes on serving other
// users. The kernel refuses each: the thread keeps its permitted
// capabilities, which nobody lacks, and its real id is the service's. The
// thread is the service's as it was, while it waits and once the lookup
// has failed, while the other user is served.
TEST_F(StalledLookupTest, TheCallerCannotLowerThePriorityOfTheThreadOfItsLookup) {
  const ThreadScheduling own = ThreadScheduling::Of(0);
  if (CPU_COUNT(&own.cpus) < 2) GTEST_SKIP() << "the service may run on one CPU only";
  StallALookup();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<pid_t> threads = ThreadsCarrying(daemon_->pid(), kNobody);
  ASSERT_EQ(threads.size(), 1u);
  const pid_t thread = threads[0];
  const ThreadScheduling before = ThreadScheduling::Of(thread);
  const std::string told = OnTheThread([](pid_t, pid_t t) {
    auto tell = [](bool done) { return done ? std::string("done") : std::string(std::strerror(errno)); };
    std::string out = "nice " + tell(::setpriority(PRIO_PROCESS, static_cast<id_t>(t), 19) == 0);
    const sched_param zero{};
    out += ", idle " + tell(::sched_setscheduler(t, SCHED_IDLE, &zero) == 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    out += ", one CPU " + tell(::sched_setaffinity(t, sizeof one, &one) == 0);
    out += ", idle I/O " + tell(::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, t, 3 << 13 /* IDLE */) == 0);
    return out;
  });
  const std::string refused = std::strerror(EPERM);
  EXPECT_EQ(told, std::to_string(thread) + ": nice " + refused + ", idle " + refused + ", one CPU " + refused +
                      ", idle I/O " + refused);
  EXPECT_EQ(ThreadScheduling::Of(thread).Text(), before.Text());

  EndTheFileSystem();
  for (int i = 0; i < 3; ++i) ExpectTheOtherUserServedAtOnce();
  EXPECT_EQ(::syscall(SYS_tgkill, daemon_->pid(), thread, 0), 0) << "the thread is gone";
  EXPECT_EQ(ThreadScheduling::Of(thread).Text(), before.Text());
}

// A loopback TCP socket of the caller's with SO_LINGER {1, 3600} and a full
// send queue, lent as standard output, whose last close would wait an hour
// in any process but one that is ending. The caller lets go of its own copy
// while the program runs: the program's process, ending, holds the last
// one, and the run is answered and recorded as soon as the program ends.
TEST_F(RunTest, ALingeringSocketHoldsNobody) {
  const std::string report = Work() + "/linger.txt";
  ForkedNobody client([&] {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // the receiving side's too, so that it fills
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return std::string("no listener");
    }
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const linger lingering{1, 3600};
    if (::setsockopt(t, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
        ::connect(t, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(t, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) != 0) {
      return std::string("no socket");
    }
    // Never accepted nor read: the queues fill up (the receiving side's
    // first, then the sending one's), until nothing more goes for a while.
    const std::string block(65536, 'x');
    for (int idle = 0; idle < 5;) {
      if (::send(t, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        idle = 0;
      } else if (errno == EAGAIN) {
        ++idle;
        std::this_thread::sleep_for(20ms);
      } else if (errno != EINTR) {
        return std::string("the queue did not fill");
      }
    }
    const int s = ConnectUnix(SocketPath());
    protocol::RunPayload p = OwnPayload(probe_, {"limits", report, "1500"});
    p.ProcessID = static_cast<std::uint32_t>(::getpid());
    p.Stdout = static_cast<std::uint64_t>(t);
    if (s < 0 || !PostOn(s, p)) return std::string("not sent");
    for (int i = 0; i < 500 && TextOf(report).empty(); ++i) std::this_thread::sleep_for(10ms);
    ::close(t);  // the program holds the last copy
    return FirstLineOn(s, 20s);
  });
  ExpectAnotherUserServed(Root(), Work(), exe_, probe_, SocketPath());
  EXPECT_EQ(client.Result(30s), "HTTP/1.1 200 OK");
  EXPECT_NE(TextOf(report).find("\n1 socket:["), std::string::npos) << TextOf(report);
  const std::string log = daemon_->Err();
  const std::size_t at = log.find("INFO run pid=" + std::to_string(client.pid()) + " ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("status=200 exit_code=0 duration=", at), std::string::npos) << log;
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->Wait(10s), 0) << daemon_->Err();
}

// The children of process `pid`, by the time they started (oldest first).
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<std::pair<unsigned long long, pid_t>> started;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) {
      const std::string stat = TextOf("/proc/" + std::to_string(child) + "/stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i < 22 && fields >> field; ++i) {
      }
      unsigned long long time = 0;
      fields >> time;
      started.emplace_back(time, child);
    }
  }
  std::sort(started.begin(), started.end());
  std::vector<pid_t> children;
  for (const auto& [time, child] : started) children.push_back(child);
  return children;
}

// The launcher that starts the service's programs, killed as root (or the
// OOM killer) could: another takes its place at once, programs still run
// and no zombie stays. With every process of the service's own killed at
// once, no launcher can be made without the service's descriptors, which
// hold its callers' files: the service stops with a failure (status 1)
// for its service manager to restart, and is-installed says no.
TEST_F(RunTest, AKilledLauncherIsReplaced) {
  // The oldest child: the launcher that serves (the other stands by).
  const std::vector<pid_t> before = ChildrenOf(daemon_->pid());
  ASSERT_FALSE(before.empty());
  const pid_t serving = before.front();
  ASSERT_EQ(::kill(serving, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(serving, 0) != 0; })) << "the ended launcher stays a zombie";
  const Ran installed = Command("is-installed", "");
  EXPECT_EQ(installed.status, 0) << installed.err;
  const Ran r = Exec(probe_ + " args served");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, probe_ + "\nargs\nserved\n");
  // Two launchers again (and the worker kept idle).
  EXPECT_TRUE(Eventually([&] { return ChildrenOf(daemon_->pid()).size() == 3; }));

  const std::vector<pid_t> killed = ChildrenOf(daemon_->pid());
  for (const pid_t pid : killed) ::kill(pid, SIGKILL);
  EXPECT_EQ(daemon_->Wait(10s), 1) << daemon_->Err();
  // What the killed worker would have removed as it ended: its exec link
  // directory, which holds no link between starts.
  for (const pid_t pid : killed) {
    const std::string links = "/run/tolvane-runas-exec-" + std::to_string(pid);
    if (::access(links.c_str(), F_OK) == 0) {
      EXPECT_EQ(::rmdir(links.c_str()), 0) << links << " is not empty";
    }
  }
  EXPECT_NE(daemon_->Err().find("ERROR the launcher has ended and no other could take its place; the service stops"),
            std::string::npos)
      << daemon_->Err();
  EXPECT_NE(Command("is-installed", "").status, 0);
}

// A program gets the soft limit of open files that the service started
// with (not the one it raised for its connections), and its channel at 3,
// the lowest number after the standard streams, however many descriptors
// the service holds for another user's connections.
TEST_F(RunTest, AProgramGetsTheStartingLimitAndItsChannelAt3) {
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < 4096) GTEST_SKIP() << "the hard limit is too low to tell";
  daemon_->Signal(SIGINT);
  ASSERT_EQ(daemon_->Wait(10s), 0) << daemon_->Err();
  StartDaemon(false, {"/usr/bin/prlimit",
                      "--nofile=1024:" + std::to_string(hard.rlim_max == RLIM_INFINITY ? 1u << 20 : hard.rlim_max), "--"});
  ForkedNobody holder([&] {
    std::vector<int> held;
    for (int i = 0; i < 600; ++i) held.push_back(ConnectUnix(SocketPath()));
    std::this_thread::sleep_for(60s);
    return std::string();
  });
  std::this_thread::sleep_for(1s);  // the service accepts them all
  const std::string report = Work() + "/limits.txt", channel = Work() + "/limits.channel";
  Child other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sh", "-c",
               "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " limits " + report + " 5>" + channel},
              {{"SystemDrive", Root()}, {"CHANNEL", "5"}}, false);
  EXPECT_EQ(other.Wait(std::chrono::seconds(15)), 0) << other.Err();
  const std::string ran = TextOf(report);
  EXPECT_EQ(ran.substr(0, ran.find("\n0 ")), "nofile 1024\nchannel 3 " + channel) << ran;
}

// A user who opened a file for writing while it was still writable keeps
// that descriptor when root takes the file over. Such a writer puts other
// bytes at the file's start as soon as the service has read that part for
// the check, and lets go of the file before the start: what runs is the
// signed program from the sealed copy, or nothing.
TEST_F(RunTest, AWriterFromBeforeCannotChangeWhatRuns) {
  if (auto why = NoInPlaceRunsUnder(Root())) GTEST_SKIP() << *why;
  // A whole other program, shorter than the first piece the check reads.
  const std::string foreign = [] {
    std::ifstream in("/bin/echo", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  ASSERT_FALSE(foreign.empty());
  ASSERT_LT(foreign.size(), 256u * 1024);
  int ran = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The probe with 1 MiB after its end (which a program ignores), so the
    // check reads it in several pieces.
    const std::string program = dir_.CopyExecutable(ProbeExecutable(), "taken-over-" + std::to_string(attempt));
    std::ofstream(program, std::ios::app | std::ios::binary) << std::string(1u << 20, '\0');
    Sign(program);
    ASSERT_EQ(::chmod(program.c_str(), 0666), 0);
    int opened[2], go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    const std::string exe = exe_;
    const auto env = Env();
    ForkedNobody attacker([&] {
      const int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
      char byte = writer >= 0 ? 'y' : 'n';
      (void)!::write(opened[1], &byte, 1);
      if (writer < 0 || ::read(go[0], &byte, 1) != 1) return std::string("<no writer>");
      const int watch = ::inotify_init1(IN_CLOEXEC);
      ::inotify_add_watch(watch, program.c_str(), IN_ACCESS);
      AttackersClient client(exe, env, "/", {program, "exe"}, 1);
      if (!client.Started()) return std::string("<no client>");
      // The service's first read of the file, then the other program over
      // what it read.
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 10000) == 1) {
        (void)!::pwrite(writer, foreign.data(), foreign.size(), 0);
      }
      ::close(writer);
      return client.Result(20s);
    });
    char byte = 0;
    ASSERT_EQ(::read(opened[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);  // root's now, and only root's to change
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const std::string result = attacker.Result(30s);
    for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);
    SCOPED_TRACE(result);
    if (result.starts_with("0 ")) {
      EXPECT_TRUE(result.starts_with("0 /memfd:tolvane-runas-program")) << "foreign bytes ran";
      ++ran;
    } else {
      EXPECT_TRUE(result.starts_with("128 ")) << "neither a run nor a refusal";
    }
  }
  RecordProperty("signed runs", ran);
}

// A swapper (root) renames an unsigned program over the signed one again and
// again while exec runs it: every run is the signed program or a refusal,
// whether the program runs in place (only root can change it) or from the
// sealed copy (group-writable).
TEST_F(RunTest, SwapsNeverRunForeignBytes) {
  for (const mode_t mode : {0755, 0775}) {
    SCOPED_TRACE(mode);
    const std::string signedCopy = dir_.CopyExecutable(ProbeExecutable(), "signed-copy");
    const std::string foreign = Root() + "/foreign";
    {
      std::ofstream f(foreign);
      f << "#!/bin/sh\necho FOREIGN\n";
    }
    for (const auto& p : {signedCopy, foreign, probe_}) ::chmod(p.c_str(), mode);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      int i = 0;
      while (!stop) {
        const std::string tmp = Root() + "/swap" + std::to_string(i++ % 2);
        fs::copy_file(++i % 2 ? foreign : signedCopy, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, probe_);
      }
    });
    int ran = 0;
    for (int i = 0; i < 40; ++i) {
      const Ran r = Exec(probe_ + " args x");
      EXPECT_EQ(r.out.find("FOREIGN"), std::string::npos);
      if (r.status == 0) {
        EXPECT_EQ(r.out, probe_ + "\nargs\nx\n");
        ++ran;
      } else {
        EXPECT_NE(r.err.find("remote respond 403"), std::string::npos) << r.err;
      }
    }
    stop = true;
    swapper.join();
    fs::copy_file(signedCopy, probe_, fs::copy_options::overwrite_existing);
    RecordProperty(mode == 0755 ? "signed runs in place" : "signed runs from the copy", ran);
  }
}

TEST_F(RunTest, ClosingTheConnectionEndsTheProgram) {
  auto client = std::make_unique<Child>(std::vector<std::string>{exe_, "exec", probe_, "sleep", "60000"}, Env(), true);
  // Wait until the program runs (its command line names the long sleep).
  auto running = [] {
    return RunToEnd({"/usr/bin/pgrep", "-f", "^" + std::string("[^ ]*probe sleep 60000")}, {}, false).status == 0;
  };
  bool started = false;
  for (int i = 0; i < 1000 && !(started = running()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  client->Signal(SIGKILL);
  client->Wait();
  bool ended = false;
  for (int i = 0; i < 1000 && !(ended = !running()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended) << "the program outlived its client";
}

TEST_F(RunTest, TwoRunsAtOnceEachEndsWithItsProgram) {
  const auto start = std::chrono::steady_clock::now();
  Child slow({exe_, "exec", probe_, "sleep", "1500"}, Env(), true);
  Child fast({exe_, "exec", probe_, "sleep", "100"}, Env(), true);
  EXPECT_EQ(fast.Wait(), 0) << fast.Err();
  const auto fastDone = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slow.Wait(), 0) << slow.Err();
  const auto slowDone = std::chrono::steady_clock::now() - start;
  EXPECT_LT(fastDone, slowDone);
  EXPECT_GE(slowDone, 1500ms);
}

// run ends with the program's exit code (128 + the signal for a program
// that a signal ended); exec of the same programs still ends with 0.
TEST_F(RunTest, RunEndsWithTheProgramsExitCode) {
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"signal 9", 128 + 9}, {"signal 15", 128 + 15},
  };
  for (const auto& c : cases) {
    Ran r = Command("run", probe_ + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
    r = Exec(probe_ + " " + c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
  // run's own failures: 125 and the same line as exec's.
  const std::string unsigned_ = dir_.CopyExecutable(ProbeExecutable(), "unsigned");
  Ran r = Command("run", unsigned_ + " exit 0");
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "remote respond 403: verify executable sign: open " + unsigned_ +
                       ".sign: No such file or directory\n");
  r = Command("run", "");
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "invalid arguments\n");
  // The program's output arrives whole before run ends.
  r = Command("run", probe_ + " lines 3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "line 1\nline 2\nline 3\n");
}

// The exit code travels in one header of the 200 answer, and in no other
// answer of the service.
TEST_F(RunTest, TheExitCodeHeaderIsOnlyOnARunsAnswer) {
  // The connection stays open until the answer (a half-close would end
  // the program); the server closes it after answering.
  auto head = [&](const std::string& request) {
    const std::string answer = Exchange(SocketPath(), request, false);
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
  };
  auto post = [&](const protocol::RunPayload& p) {
    const std::string body = protocol::EncodeRunPayload(p);
    return head("POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  };
  const protocol::RunPayload p = OwnPayload(probe_, {"exit", "7"});
  const std::string ran = post(p);
  EXPECT_EQ(ran.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ran;
  EXPECT_NE(ran.find("\r\nTolvane-Exit-Code: 7\r\n"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("Exit-Code"), ran.rfind("Exit-Code")) << "one header: " << ran;

  protocol::RunPayload foreign = p;
  foreign.ProcessID = 1;
  protocol::RunPayload noDir = p;
  noDir.WorkingDir = Root() + "/no-such-dir";
  const std::string refusals[] = {
      head("POST /run HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
      post(foreign),
      post(noDir),
      head("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n"),
      head("GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n"),
      head("HEAD /run HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
  };
  for (const std::string& answer : refusals) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Exit-Code"), std::string::npos) << answer;
  }
}

// A service that answers 200 without the header (one older than the
// client), or with one that is no exit code: run fails with 125 and says so.
TEST_F(RunTest, RunAgainstAServiceWithoutTheHeader) {
  SharedDir other;
  const std::string dir = other.path().string() + "/run/tolvane-runas";
  fs::create_directories(dir);
  fs::permissions(other.path() / "run", fs::perms(0755));
  fs::permissions(dir, fs::perms(0755));
  const std::string path = dir + "/runas.socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::chmod(path.c_str(), 0666);

  const struct {
    std::string answer;
    std::string err;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "service sent no exit code: it may be older than this runner\n"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "service sent no exit code: it may be older than this runner\n"},
      {"HTTP/1.1 200 OK\r\nTolvane-Exit-Code: 3x\r\nContent-Length: 0\r\n\r\n",
       "service sent an invalid exit code: 3x\n"},
      {"HTTP/1.1 200 OK\r\nTolvane-Exit-Code: 4294967296\r\nContent-Length: 0\r\n\r\n",
       "service sent an invalid exit code: 4294967296\n"},
  };
  for (const auto& c : cases) {
    std::thread server([&] {
      // A client that never connects must not hold up the test.
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      // The whole request: its head, then as many body bytes as it names.
      std::string request;
      char buf[4096];
      while (true) {
        const auto head = request.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= head + 4 + length) break;
        }
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(conn, c.answer.data(), c.answer.size());
      ::close(conn);
    });
    const Ran r = RunToEnd({exe_, "run", probe_, "exit", "0"}, {{"SystemDrive", other.path().string()}}, true);
    server.join();
    EXPECT_EQ(r.status, 125) << c.answer;
    EXPECT_EQ(r.err, c.err) << c.answer;
    // exec is as content with such a service as before.
    if (c.answer.find("Exit-Code") == std::string::npos) {
      std::thread again([&] {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char buf[65536];
        (void)!::read(conn, buf, sizeof buf);
        (void)!::write(conn, c.answer.data(), c.answer.size());
        ::close(conn);
      });
      const Ran e = RunToEnd({exe_, "exec", probe_, "exit", "0"}, {{"SystemDrive", other.path().string()}}, true);
      again.join();
      EXPECT_EQ(e.status, 0) << e.err;
    }
  }
  ::close(listener);
}

// The service's log (standard error under local-daemon) holds one audit
// record per /run: who ran which program and how it ended, or why it was
// refused; never the values of the arguments.
TEST_F(RunTest, EachRunLeavesOneAuditRecord) {
  const std::string secret = "hunter2-secret-value";
  const std::string unsigned_ = dir_.CopyExecutable(ProbeExecutable(), "unsigned");
  auto runAsNobody = [&](const std::string& program, int status) {
    // exec in the shell: the runner keeps the shell's process id.
    Child c({"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " run " + program + " args " + secret}, Env(),
            true);
    EXPECT_EQ(c.Wait(), status) << c.Err();
    return static_cast<int>(c.pid());
  };
  const int ranPid = runAsNobody(probe_, 0);
  const int refusedPid = runAsNobody(unsigned_, 125);
  const std::string sha = RunToEnd({"/usr/bin/openssl", "dgst", "-sha256", "-r", probe_}, {}, false).out.substr(0, 64);

  const std::string log = daemon_->Err();
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  std::vector<std::string> records;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" run") != std::string::npos) records.push_back(line.substr(20));  // after the date and time
  }
  ASSERT_EQ(records.size(), 2u) << log;
  const std::string common = " user_id=65534 user=nobody program=";
  const std::regex duration(" duration=[0-9.]+(ns|µs|ms|s)$");
  EXPECT_TRUE(std::regex_search(records[0], duration)) << records[0];
  EXPECT_EQ(std::regex_replace(records[0], duration, ""),
            "INFO run pid=" + std::to_string(ranPid) + common + fs::canonical(probe_).string() + " sha256=" + sha +
                " dir=" + Work() + " argc=3 status=200 exit_code=0");
  EXPECT_TRUE(std::regex_search(records[1], duration)) << records[1];
  EXPECT_EQ(std::regex_replace(records[1], duration, ""),
            "WARN run refused pid=" + std::to_string(refusedPid) + common + fs::canonical(unsigned_).string() +
                " dir=" + Work() + " argc=3 status=403");
}

TEST_F(RunTest, NoServerGivesTheTransportError) {
  daemon_->Signal(SIGINT);
  daemon_->Wait();
  const Ran r = Exec(probe_ + " exit 0");
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, "Post \"http://tolvane-runas/run\": dial unix " + SocketPath() +
                       ": connect: No such file or directory\n");
  // No program named: refused before any request (which would have met the
  // missing server).
  const Ran none = RunToEnd({exe_, "exec"}, Env(), true);
  EXPECT_EQ(none.status, 128);
  EXPECT_EQ(none.err, "invalid arguments\n");
}

TEST_F(RunTest, ALongCurrentDirectoryIsSentWhole) {
  std::string deep = Root();
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(40, static_cast<char>('a' + i));
  fs::create_directories(deep);
  for (fs::path p = deep; p != dir_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  const Ran r = RunToEnd({"/bin/sh", "-c", "cd " + deep + " && " + exe_ + " exec " + probe_ + " cwd"}, Env(), true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, deep);
}

// ---------------------------------------------------------------- hostile callers
//
// Each request below comes from a process of the user nobody that names
// itself as the caller, as any local user can.

// The head of a /run request whose body is `body`; `length` overrides the
// declared Content-Length.
std::string RunHead(const std::string& body, std::optional<std::size_t> length = std::nullopt) {
  return "POST /run HTTP/1.1\r\nContent-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n";
}

std::string OwnRun(const std::string& program, std::vector<std::string> args) {
  return protocol::EncodeRunPayload(OwnPayload(program, std::move(args)));
}

// A chunked /run request: the record in one chunk, then a chunk size that
// is no number.
std::string BrokenChunkAfter(const std::string& body) {
  std::ostringstream hex;
  hex << std::hex << body.size();
  return "POST /run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + body + "\r\nzz\r\n";
}

// Status line and body of an answer.
std::string Summary(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return "<no answer> " + answer;
  return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(end + 4);
}

// Bodies that would make the reader recurse or keep without bound: each
// gets a 400 with the reader's text, and the service keeps serving.
TEST_F(RunTest, HostileBodiesAreRefusedAndTheServiceLives) {
  const std::string big(64u << 20, 'a');
  std::string nulls = "{\"arguments\":[";
  for (int i = 0; i < 400000; ++i) nulls += "null,";
  nulls += "null]}";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"nested arrays", std::string(100000, '['), "HTTP/1.1 400 Bad Request | json: too deep at offset 64"},
      {"nested objects", [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "{\"a\":";
         return s;
       }(), "HTTP/1.1 400 Bad Request | json: too deep at offset 320"},
      {"64 MiB program path", "{\"executable\":\"" + big + "\"}",
       "HTTP/1.1 400 Bad Request | json: executable is longer than a path may be (4095 bytes)"},
      {"64 MiB argument", "{\"arguments\":[\"" + big + "\"]}",
       "HTTP/1.1 400 Bad Request | json: the value holds more than 8388608 bytes of text"},
      {"400,000 null arguments", nulls,
       "HTTP/1.1 400 Bad Request | json: the value holds more than 8388608 bytes of text"},
  };
  for (const auto& c : cases) {
    const std::string path = SocketPath();
    ForkedNobody attacker([&] { return Summary(Exchange(path, RunHead(c.body) + c.body, true, 60s)); });
    EXPECT_EQ(attacker.Result(90s), c.want) << c.name;
    EXPECT_NE(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\n\r\n").find("204 No Content"), std::string::npos)
        << c.name << ": the service no longer answers";
  }
  // A skipped value costs nothing, however long its text.
  const std::string skipped = "{\"unknown\":\"" + big + "\",\"executable\":\"\"}";
  ForkedNobody caller([&] { return Summary(Exchange(SocketPath(), RunHead(skipped) + skipped, true, 60s)); });
  EXPECT_EQ(caller.Result(90s).rfind("HTTP/1.1 400 Bad Request | open executable: open : ", 0), 0u);
}

// A path longer than the system takes is refused as it is read: 24 callers
// at once sending 8 MiB of "/a" each cost the service no more memory than
// the reading, and each refusal leaves one short record. A path within the
// system's limit but long is cut in its record, whose fixed fields stay.
TEST_F(RunTest, LongPathsAreRefusedAtOnceAndTheirRecordsStaySmall) {
  std::string slashes = "{\"executable\":\"";
  for (int i = 0; i < 4 << 20; ++i) slashes += "/a";
  slashes += "\"}";
  const std::string path = SocketPath();
  const std::size_t logBefore = daemon_->Err().size();
  std::vector<std::unique_ptr<ForkedNobody>> callers;
  for (int i = 0; i < 24; ++i) {
    callers.push_back(std::make_unique<ForkedNobody>(
        [&] { return Summary(Exchange(path, RunHead(slashes) + slashes, true, 60s)); }));
  }
  for (auto& c : callers) {
    EXPECT_EQ(c->Result(90s), "HTTP/1.1 400 Bad Request | json: executable is longer than a path may be (4095 bytes)");
  }
  callers.clear();

  // 3,600 bytes of directories of 250-byte names, and a working directory
  // as deep: within the limit, refused later (no such program).
  std::string deep = "/nonexistent";
  for (int i = 0; i < 14; ++i) deep += "/" + std::string(250, static_cast<char>('a' + i));
  protocol::RunPayload p = OwnPayload(deep + "/program", {});
  p.WorkingDir = deep;
  const std::string record = protocol::EncodeRunPayload(p);
  ForkedNobody caller([&] { return Summary(Exchange(path, RunHead(record) + record, true, 20s)); });
  EXPECT_EQ(caller.Result(30s).rfind("HTTP/1.1 400 Bad Request | open executable: ", 0), 0u);

  std::string log;
  for (int i = 0; i < 50 && std::count(log.begin(), log.end(), '\n') < 25; ++i) {
    std::this_thread::sleep_for(100ms);
    log = daemon_->Err().substr(logBefore);
  }
  std::istringstream lines(log);
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" run refused ") == std::string::npos) continue;
    ++refused;
    EXPECT_LE(line.size(), 4096u) << line.substr(0, 200);
    EXPECT_NE(line.find(" status=400 "), std::string::npos) << line.substr(0, 200);
    if (line.find(" program=") != std::string::npos) {
      // 3,534 bytes: the first and last 200 kept.
      EXPECT_NE(line.find("[... 3134 bytes cut ...]"), std::string::npos) << line;
      EXPECT_NE(line.find(std::string(192, 'n') + "/program\" "), std::string::npos) << line;
      EXPECT_NE(line.find(" argc=1 status=400 duration="), std::string::npos) << line;
    }
  }
  EXPECT_EQ(refused, 25) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 25u * 4096) << "the records carried the paths";
}

// Whatever the client sends after the record (one more byte, a pipelined
// request, a body that never ends, a broken chunk), the program ends when
// the client goes away.
TEST_F(RunTest, TheProgramNeverOutlivesItsClient) {
  struct Case {
    const char* name;
    // The request for a run of the program with the given record.
    std::function<std::string(const std::string&)> request;
  };
  const Case cases[] = {
      {"one byte after the body", [](const std::string& b) { return RunHead(b + "X") + b + "X"; }},
      {"a pipelined request", [](const std::string& b) { return RunHead(b) + b + "GET /ping HTTP/1.1\r\n\r\n"; }},
      {"a longer declared length", [](const std::string& b) { return RunHead(b, b.size() + 100) + b; }},
      {"a broken chunk after the value", BrokenChunkAfter},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ms = std::to_string(60000 + ++n);
    auto running = [&] {
      return RunToEnd({"/usr/bin/pgrep", "-f", "^[^ ]*probe sleep " + ms}, {}, false).status == 0;
    };
    const std::string path = SocketPath();
    const std::string program = probe_;
    ForkedNobody client([&] {
      const std::string request = c.request(OwnRun(program, {"sleep", ms}));
      const int fd = ConnectUnix(path);
      if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::string("<send failed>");
      }
      ::pause();
      return std::string();
    });
    bool started = false;
    for (int i = 0; i < 1000 && !(started = running()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started) << c.name;
    client.Kill();
    bool ended = false;
    for (int i = 0; i < 1000 && !(ended = !running()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << c.name << ": the program outlived its client";
  }
}

// What follows the record is neither read nor judged before the run: a
// body declared longer than sent, or one broken after the value, still runs
// the program and gets its answer.
TEST_F(RunTest, WhatFollowsTheRecordDoesNotHoldUpTheRun) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> request;
  };
  const Case cases[] = {
      {"a longer declared length", [](const std::string& b) { return RunHead(b, b.size() + 100) + b; }},
      {"a broken chunk after the value", BrokenChunkAfter},
      {"text after the value", [](const std::string& b) { return RunHead(b + " and more") + b + " and more"; }},
  };
  for (const auto& c : cases) {
    const std::string path = SocketPath();
    const std::string program = probe_;
    ForkedNobody client([&] {
      const std::string request = c.request(OwnRun(program, {"exit", "3"}));
      const int fd = ConnectUnix(path);
      if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::string("<send failed>");
      }
      // The head of the answer; the connection may stay open after it.
      std::string answer;
      while (answer.find("\r\n\r\n") == std::string::npos) {
        const std::string more = ReadUntil(fd, 1, 10s);
        if (more.empty()) break;
        answer += more;
      }
      return Summary(answer);
    });
    EXPECT_EQ(client.Result(30s), "HTTP/1.1 200 OK | ") << c.name;
  }
}

// The threads of a process that are not parked in futex (the system call
// behind every lock and condition wait): those that wait on something
// outside the process, once their number has stayed the same for a while.
// Threads the service keeps for its next requests wait in futex.
int SettledOutwardThreads(pid_t pid) {
  auto count = [pid] {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::ifstream in(it->path() / "syscall");
      std::string call;
      in >> call;
      if (call != std::to_string(SYS_futex)) ++n;
    }
    return n;
  };
  return testing_support::SettledCount(count, 60, 5ms, 2000);
}
// A field of /proc/PID/stat, by number.
long StatField(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int i = 3; i <= field; ++i) rest >> value;
  return std::stol(value);
}

// The signature file of a program is a link, made by the caller, to
// something that is no file: it is refused at once, the service keeps no
// thread waiting on it, and a terminal does not become the service's.
TEST_F(RunTest, ASignatureThatIsNoFileIsRefusedAtOnce) {
  const auto [master, terminal] = OpenPseudoTerminal();
  ASSERT_GE(master, 0);
  // The caller's own terminal.
  ASSERT_EQ(::chown(terminal.c_str(), kNobody, kNobody), 0);
  const struct {
    const char* name;
    std::string make;  // shell words that make "target" in the work directory
  } cases[] = {
      {"fifo", "mkfifo target"},
      {"terminal", "ln -s " + terminal + " target"},
  };
  const int threads = SettledOutwardThreads(daemon_->pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = Work() + "/" + c.name;
    const Ran r = Exec(program + " exit 0", {},
                       "rm -f target && " + c.make + " && cp " + probe_ + " " + program + " && ln -sf target " +
                           program + ".sign");
    EXPECT_EQ(r.err, "remote respond 403: verify executable sign: open " + program + ".sign: not a regular file\n");
    EXPECT_EQ(SettledOutwardThreads(daemon_->pid()), threads) << "a thread of the service is left waiting";
    EXPECT_EQ(StatField(daemon_->pid(), 7), 0) << "the service has a controlling terminal";
  }
  // ^C on the terminal reaches nobody in the service.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  EXPECT_EQ(Exec(probe_ + " exit 0").status, 0);
  ::close(master);
}

// Runs on a daemon as on a kernel with SO_PEERPIDFD (false) and without it
// (true), where the process is found by the id the socket recorded.
class IdentityTest : public RunTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || !GetParam()) return;
    daemon_->Signal(SIGINT);
    daemon_->Wait();
    StartDaemon(true);
  }

  // A request made by a process of the user nobody, which does `what` once
  // it connected: "keep" and "drop" execute a set-user-id root program that
  // opens a root-only file on descriptor 0 (and then keeps its ids or gives
  // them back), "o_path" opens that file with O_PATH on descriptor 0. The
  // request names the caller and its descriptor 0 and runs `probe echo`
  // (which copies its input to its output); only the last byte of the body
  // comes after the caller has done `what`. The answer, and what came out
  // of the caller's standard output but its own "ready".
  std::pair<std::string, std::string> Attack(const std::string& what) {
    const std::string secret = Root() + "/secret";
    std::ofstream(secret) << "TOP SECRET";
    ::chmod(secret.c_str(), 0600);
    const std::string holder = dir_.CopyExecutable(TOLVANE_SETID_HOLDER, "setid-holder");
    ::chmod(holder.c_str(), 04755);
    int out[2], ready[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return {"<pipe>", ""};
    // The test keeps the connection that the caller makes.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
        _exit(10);  // dumpable as after executing a program of nobody's
      }
      if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
      if (::write(ready[1], "c", 1) != 1 || ::dup2(out[1], 1) != 1) _exit(12);
      if (what == "o_path") {
        const int fd = ::open(secret.c_str(), O_PATH);
        if (fd < 0 || ::dup2(fd, 0) != 0 || ::write(1, "ready\n", 6) != 6) _exit(13);
        ::pause();
        _exit(0);
      }
      ::execl(holder.c_str(), holder.c_str(), secret.c_str(), what.c_str(), nullptr);
      _exit(14);
    }
    ::close(out[1]);
    ::close(ready[1]);
    char c;
    const bool connected = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    protocol::RunPayload p;
    p.Executable = probe_;
    p.Arguments = {probe_, "echo"};
    p.ProcessID = static_cast<std::uint32_t>(pid);
    p.Stdin = 0;
    p.Stdout = 1;
    p.Stderr = 1;
    const std::string body = protocol::EncodeRunPayload(p);
    const std::string head = "POST /run HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string answer = "<no connection>";
    std::string leaked;
    if (connected) {
      const std::string first = head + body.substr(0, body.size() - 1);
      (void)!::send(sock, first.data(), first.size(), MSG_NOSIGNAL);
      if (ReadUntil(out[0], 6, 10s) == "ready\n") {
        (void)!::send(sock, body.data() + body.size() - 1, 1, MSG_NOSIGNAL);
        answer = ReadAnswer(sock);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        leaked = ReadUntil(out[0], 4096, 100ms);
      } else {
        answer = "<the caller did not get ready>";
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(sock);
    ::close(out[0]);
    return {answer, leaked};
  }

  // One answer: its status line and body.
  static std::string ReadAnswer(int fd) {
    std::string got;
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      const std::string more = ReadUntil(fd, 1, 10s);
      if (more.empty()) return got;
      got += more;
    }
    std::size_t length = 0;
    if (const std::size_t at = got.find("Content-Length: "); at < end) length = std::stoul(got.substr(at + 16));
    const std::size_t want = end + 4 + length;
    if (got.size() < want) got += ReadUntil(fd, want - got.size(), 10s);
    return got.substr(0, got.find("\r\n")) + " | " + got.substr(end + 4);
  }
};

TEST_P(IdentityTest, AnOrdinaryRunSucceeds) {
  const Ran r = Exec("'" + probe_ + "' args x");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, probe_ + "\nargs\nx\n");
}

// The caller executes a set-user-id program after it sent the request: the
// service must not take that program's descriptors. An O_PATH descriptor,
// which the caller may hold for a file it cannot read, is no handle either.
TEST_P(IdentityTest, ACallerThatChangedItsRightsGivesNoHandle) {
  const struct {
    const char* what;
    std::string answer;  // after the process id
  } cases[] = {
      {"keep", " is not the peer of this connection: its credentials changed since it connected"},
      {"drop", " is not the peer of this connection: it is no longer dumpable"},
      {"o_path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [answer, leaked] = Attack(c.what);
    if (std::string(c.what) == "o_path") {
      EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway | duplicate stdin handle: descriptor 0 is an O_PATH descriptor");
    } else {
      EXPECT_EQ(answer.substr(0, answer.find(" | ")), "HTTP/1.1 403 Forbidden");
      EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    EXPECT_EQ(leaked, "") << "the program read the root-only file";
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, IdentityTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithoutPeerPidfd" : "WithPeerPidfd";
                         });

}  // namespace

namespace {

// Under systemd's default soft limit of 1024 open files, a few hundred idle
// connections of one user would take every descriptor the service may open:
// the service raises its soft limit to the hard one.
TEST(ServiceLimits, IdleConnectionsDoNotStopTheService) {
  SharedDir dir;
  const std::string exe = dir.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < 4096) GTEST_SKIP() << "the hard limit is too low to tell";
  const std::string limits = "--nofile=1024:" + std::to_string(hard.rlim_max == RLIM_INFINITY ? 1u << 20 : hard.rlim_max);
  Child daemon({"/usr/bin/prlimit", limits, "--", exe, "local-daemon"},
               {{"SystemDrive", dir.path().string()}}, false);
  const std::string path = dir.path().string() + "/run/tolvane-runas/runas.socket";
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    if (const int fd = ConnectUnix(path); fd >= 0) {
      ::close(fd);
      up = CatchesSigint(daemon.pid());
    }
    if (!up) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(up) << daemon.Err();
  ForkedNobody attacker([&] {
    int held = 0;
    for (int i = 0; i < 400; ++i) held += ConnectUnix(path) >= 0 ? 1 : 0;
    std::this_thread::sleep_for(500ms);  // the service accepts them all
    const std::string ping = Exchange(path, "GET /ping HTTP/1.1\r\n\r\n", true, 10s);
    return std::to_string(held) + " held | " + ping.substr(0, ping.find("\r\n"));
  });
  EXPECT_EQ(attacker.Result(60s), "400 held | HTTP/1.1 204 No Content");
}

// Output through the terminal relay arrives whole: the client passes on all
// that the program wrote before it ends, every time.
TEST_F(RunTest, RelayedOutputArrivesWhole) {
  constexpr int kLines = 200000;  // about 2 MB
  const std::string last = "line " + std::to_string(kLines) + "\r\n";
  for (int run = 0; run < 6; ++run) {
    const auto [master, slave] = OpenPseudoTerminal();
    ASSERT_GE(master, 0);
    ::chmod(slave.c_str(), 0666);
    Child c({"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " lines " +
                                  std::to_string(kLines) + " > " + slave},
            Env(), true, slave);
    std::string seen;
    std::thread reader([&, m = master] {
      // The terminal's output until the client's end has closed the slave.
      while (true) {
        std::string more = ReadUntil(m, 1 << 16, 30s);
        if (more.empty()) break;
        seen += more;
      }
    });
    const int status = c.Wait(60s);
    reader.join();
    ::close(master);
    EXPECT_EQ(status, 0) << c.Err();
    ASSERT_GE(seen.size(), last.size()) << "run " << run;
    EXPECT_EQ(seen.substr(seen.size() - last.size()), last) << "run " << run;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), kLines) << "run " << run;
  }
  // The command's own error line still reaches the terminal after the relay.
  const std::string unsigned_ = dir_.CopyExecutable(ProbeExecutable(), "unsigned");
  const auto [master, slave] = OpenPseudoTerminal();
  ASSERT_GE(master, 0);
  ::chmod(slave.c_str(), 0666);
  Child c({"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + unsigned_ + " > " + slave + " 2>&1"},
          Env(), true, slave);
  EXPECT_EQ(c.Wait(), 128);
  const std::string seen = ReadUntil(master, 1 << 16, 10s);
  EXPECT_NE(seen.find("remote respond 403: verify executable sign:"), std::string::npos) << seen;
  ::close(master);
}

// A process that the program leaves behind, holding the terminal's output,
// does not hold exec: the program's own output is passed on and exec ends
// with the program; what the process writes later is not waited for.
TEST_F(RunTest, ALeftBehindProcessDoesNotHoldExec) {
  const auto [master, slave] = OpenPseudoTerminal();
  ASSERT_GE(master, 0);
  ::chmod(slave.c_str(), 0666);
  // Without a terminal there is no relay, and exec never waited.
  const Ran plain = Exec(probe_ + " behind 30000 > out.txt; cat out.txt");
  EXPECT_EQ(plain.status, 0) << plain.err;
  Child c({"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " behind 30000 > " + slave},
          Env(), true, slave);
  // Waited for longer than the process stays behind, exec would be ended
  // here and give no exit status of its own.
  const int status = c.Wait(15s);
  const std::string seen = ReadUntil(master, 1 << 16, 2s);
  for (const std::string& shown : {plain.out, seen}) {
    const auto at = shown.find("started ");
    ASSERT_NE(at, std::string::npos) << shown;
    ::kill(std::stoi(shown.substr(at + 8)), SIGKILL);
  }
  ::close(master);
  EXPECT_EQ(status, 0) << c.Err();
  EXPECT_EQ(seen.find("late"), std::string::npos) << seen;
}

// Terminal input that ends at once (end of file typed before anything
// else): the program runs and finds its input ended.
TEST_F(RunTest, InputThatEndsAtOnce) {
  for (int run = 0; run < 6; ++run) {
    const auto [master, slave] = OpenPseudoTerminal();
    ASSERT_GE(master, 0);
    ::chmod(slave.c_str(), 0666);
    ASSERT_EQ(::write(master, "\x04", 1), 1);  // end of file, at the start of a line
    Child c({"/bin/sh", "-c", "cd " + Work() + " && exec " + exe_ + " exec " + probe_ + " echo"}, Env(), true, slave);
    EXPECT_EQ(c.Wait(), 0) << "run " << run;
    EXPECT_EQ(c.Err(), "err") << "run " << run;
    EXPECT_EQ(c.Out(), "") << "run " << run;
    ::close(master);
  }
}

// The relay cannot make its pipe (no descriptor left): exec stops with the
// system's message and status 2.
TEST(ExecRelay, PipeFailureStopsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own before main";
#endif
  SharedDir dir;
  const std::string exe = dir.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
  const auto [master, slave] = OpenPseudoTerminal();
  ASSERT_GE(master, 0);
  ::chmod(slave.c_str(), 0666);
  Child c({"/usr/bin/prlimit", "--nofile=4", "--", exe, "exec", "/bin/true"}, {{"SystemDrive", dir.path().string()}},
          true, slave);
  EXPECT_EQ(c.Wait(), 2);
  EXPECT_EQ(c.Err(), "Too many open files\n");
  ::close(master);
}

}  // namespace
