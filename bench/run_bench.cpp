// One run of a signed trivial program, three ways, in one process:
//   /run on a kept-alive connection to a real local-daemon, next to starting
//   the same program directly (the server's own work beside the spawn);
//   the whole exec command as the user nobody, next to a direct start and
//   to `sudo -n`;
//   the same request sent by a minimal client (MINIMAL-CLIENT, built from
//   minimal_client.cpp), which tells the executable's own part of exec from
//   the service's and the two process starts';
//   the handler's steps one by one: decode, verify, take the handles,
//   start and wait.
//
//   run_bench TOLVANE-RUNAS PROGRAM SIGNING-KEY [MINIMAL-CLIENT]
// PROGRAM is the trivial program to run (scripts/bench uses /bin/true); it
// is run with the arguments "exit 0", which /bin/true ignores.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "os/file.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/peer.h"
#include "protocol/payload.h"
#include "server/environ.h"
#include "server/user_counts.h"
#include "sign/verify.h"

namespace {

using Clock = std::chrono::steady_clock;

// One way of doing the thing measured: `run` is timed, `before` (when set)
// is not. `run` receives the resource use of a process it waited for.
struct Way {
  std::function<bool(rusage*)> run;
  bool mustSucceed = true;  // true: a run that returns false is a failure
  std::function<void()> before;
};
// The medians of one way's wall time and page faults (0 for a way that
// starts no process).
struct Cost {
  double micros;
  long faults;
};
// Each way in turn, `runs` rounds after one to warm up: what the machine
// does meanwhile falls on every way alike, so ratios within one call are
// fair on a busy machine. A way without `run` is left out (cost 0); a way
// that failed once costs -1.
std::vector<Cost> Interleaved(int runs, const std::vector<Way>& ways) {
  std::vector<std::vector<double>> micros(ways.size());
  std::vector<std::vector<long>> faults(ways.size());
  std::vector<bool> failed(ways.size(), false);
  for (int i = 0; i <= runs; ++i) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      if (!ways[w].run) continue;
      if (ways[w].before) ways[w].before();
      rusage usage{};
      const auto start = Clock::now();
      if (!ways[w].run(&usage) && ways[w].mustSucceed) {
        if (!failed[w]) std::fprintf(stderr, "a run of way %zu failed\n", w);
        failed[w] = true;
      }
      if (i == 0) continue;
      micros[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      faults[w].push_back(usage.ru_minflt + usage.ru_majflt);
    }
  }
  std::vector<Cost> out;
  for (std::size_t w = 0; w < ways.size(); ++w) {
    if (micros[w].empty() || failed[w]) {
      out.push_back({failed[w] ? -1.0 : 0.0, 0});
      continue;
    }
    std::sort(micros[w].begin(), micros[w].end());
    std::sort(faults[w].begin(), faults[w].end());
    out.push_back({micros[w][micros[w].size() / 2], faults[w][faults[w].size() / 2]});
  }
  return out;
}

// The median time of one run of `once` over `runs` runs: a pause of the
// machine during a few runs does not move it. -1 when a run failed.
double MicrosPerRun(int runs, const std::function<bool()>& once) {
  return Interleaved(runs, {{[&](rusage*) { return once(); }}})[0].micros;
}

// A process started and waited for, as the user nobody when `asNobody`.
Way Start(std::vector<std::string> args, const std::vector<std::string>& env, bool asNobody, bool mustSucceed = true) {
  return {[args = std::move(args), env, asNobody](rusage* usage) { return bench::RunProcess(args, env, asNobody, usage); },
          mustSucceed};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_bench TOLVANE-RUNAS PROBE SIGNING-KEY [MINIMAL-CLIENT]\n");
    return 2;
  }
  char tmpl[] = "/tmp/tolvane-runbench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const std::string exe = root + "/tolvane-runas";
  const std::string probe = root + "/probe";
  const std::string minimal = root + "/minimal-client";
  std::filesystem::copy_file(argv[1], exe);
  std::filesystem::copy_file(argv[2], probe);
  if (argc > 4) std::filesystem::copy_file(argv[4], minimal);
  ::chmod(exe.c_str(), 0755);
  ::chmod(minimal.c_str(), 0755);
  ::chmod(probe.c_str(), 0755);
  if (!bench::RunProcess({"/usr/bin/openssl", "dgst", "-sha256", "-sign", argv[3], "-out", probe + ".sign", probe},
                  {}, false)) {
    std::fprintf(stderr, "signing failed\n");
    return 1;
  }
  ::chmod((probe + ".sign").c_str(), 0644);
  const std::string socket = root + "/run/tolvane-runas/runas.socket";
  const std::vector<std::string> env = {"SystemDrive=" + root, "PATH=/usr/bin:/bin"};
  const pid_t daemon = fork();
  if (daemon == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string e0 = env[0];
    char* a[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("local-daemon"), nullptr};
    char* e[] = {e0.data(), nullptr};
    ::execve(a[0], a, e);
    _exit(127);
  }
  int fd = -1;
  for (int i = 0; i < 2000 && (fd = bench::Connect(socket)) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const int runs = 300;
  // What every command pays before it does anything: a start with no
  // command word (which prints the usage) beside /bin/true.
  // Without a command word the executable prints its usage and exits with
  // status 2.
  const auto starts = Interleaved(runs, {Start({exe}, env, false, false), Start({"/bin/true"}, env, false)});
  const Cost bare = starts[0], floor = starts[1];
  std::printf("bare start: %.0f us, %ld page faults; /bin/true: %.0f us, %ld page faults; ratios %.2f and %.2f "
              "(goal <= 1.5)\n",
              bare.micros, bare.faults, floor.micros, floor.faults, bare.micros / floor.micros,
              double(bare.faults) / double(floor.faults));

  const int devnull = ::open("/dev/null", O_RDWR);
  protocol::RunPayload p;
  p.Executable = probe;
  p.Arguments = {probe, "exit", "0"};
  p.ProcessID = static_cast<std::uint32_t>(::getpid());
  p.Stdin = p.Stdout = p.Stderr = static_cast<std::uint64_t>(devnull);
  const std::string body = protocol::EncodeRunPayload(p);
  // A program that only root can change runs in place; a group-writable
  // one runs from the sealed copy.
  const auto runs1 = Interleaved(runs, {
      Start({probe, "exit", "0"}, env, false),
      {[&](rusage*) { return bench::PostRun(fd, body); }, true, [&] { ::chmod(probe.c_str(), 0755); }},
      {[&](rusage*) { return bench::PostRun(fd, body); }, true, [&] { ::chmod(probe.c_str(), 0775); }},
  });
  ::chmod(probe.c_str(), 0755);
  const double viaRun = runs1[1].micros, viaCopy = runs1[2].micros;
  std::printf("/run kept alive: %.0f us per run; direct start: %.0f us; ratio %.2f (goal <= 1.3)\n", viaRun,
              runs1[0].micros, viaRun / runs1[0].micros);
  std::printf("/run in place %.0f us, from the sealed copy %.0f us (in place saves %.0f us, %.0f%%)\n", viaRun, viaCopy,
              viaCopy - viaRun, 100.0 * (viaCopy - viaRun) / viaCopy);

  // A direct start, exec as nobody, sudo -n and the minimal client.
  const bool haveSudo = ::access("/usr/bin/sudo", X_OK) == 0;
  const bool haveMinimal = argc > 4;
  const auto costs = Interleaved(runs / 3, {
      Start({probe, "exit", "0"}, env, false),
      Start({exe, "exec", probe, "exit", "0"}, env, true),
      haveSudo ? Start({"/usr/bin/sudo", "-n", probe, "exit", "0"}, env, false) : Way{},
      haveMinimal ? Start({minimal, socket, probe, "exit", "0"}, env, true) : Way{},
  });
  const double direct = costs[0].micros, exec = costs[1].micros, sudo = costs[2].micros, least = costs[3].micros;
  std::printf("exec as nobody: %.0f us; direct start: %.0f us (ratio %.2f, goal <= 3); sudo -n: %.0f us (ratio %.2f, goal <= 0.4)\n",
              exec, direct, exec / direct, sudo, haveSudo ? exec / sudo : 0.0);
  if (haveMinimal) {
    std::printf("the same request from a minimal client (libc calls only): %.0f us (ratio %.2f to a direct start, %.2f "
                "to sudo -n); the executable's own part of exec: %.0f us\n",
                least, least / direct, haveSudo ? least / sudo : 0.0, exec - least);
  }

  // The handler's steps, in this process.
  const double decode = MicrosPerRun(10000, [&] { return protocol::DecodeRunPayload(body).has_value(); });
  // A copy is charged to its user's budget as the run handler charges it.
  server::UserCounts copies(os::kMaxCopiedBytesPerUser);
  auto verifyOnce = [&](bool inPlace, bool charged) {
    auto file = os::File::OpenProgram(probe);
    if (!file) return false;
    os::CopyBudget budget;
    if (charged) budget = [&](std::int64_t delta) { return copies.Add("65534", delta); };
    auto image = os::ProgramImage::Create(*file, std::move(budget));
    return image && image->InPlace() == inPlace && sign::VerifyOnCopy(*image, *file).Ok() && image->Seal().has_value();
  };
  const double verify = MicrosPerRun(runs, [&] { return verifyOnce(true, false); });
  ::chmod(probe.c_str(), 0775);
  const double verifyCopy = MicrosPerRun(runs, [&] { return verifyOnce(false, false); });
  const double verifyCharged = MicrosPerRun(runs, [&] { return verifyOnce(false, true); });
  ::chmod(probe.c_str(), 0755);
  const double handles = MicrosPerRun(runs, [&] {
    auto client = os::ClientProcess::Open(static_cast<std::uint32_t>(::getpid()));
    if (!client) return false;
    for (int i = 0; i < 3; ++i) {
      if (!client->Duplicate(static_cast<std::uint64_t>(devnull))) return false;
    }
    return true;
  });
  const auto childEnv = server::CompleteEnvironment(os::CurrentEnvironment(), {false, std::nullopt});
  const double spawn = MicrosPerRun(runs, [&] {
    auto file = os::File::OpenProgram(probe);
    if (!file) return false;
    os::LaunchOptions o;
    o.path = probe;
    o.image = file->Handle();
    o.args = {probe, "exit", "0"};
    o.env = childEnv;
    o.stdIn = o.stdOut = o.stdErr = devnull;
    auto process = os::Launch(o);
    return process && process->Wait().value_or(1) == 0;
  });
  std::printf(
      "steps: decode %.1f us, open+verify in place %.0f us (into a sealed copy %.0f us, charged to its user's "
      "copies %.0f us), take 3 handles %.0f us, start+wait %.0f us\n",
      decode, verify, verifyCopy, verifyCharged, handles, spawn);

  ::close(fd);
  ::kill(daemon, SIGINT);
  ::waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
