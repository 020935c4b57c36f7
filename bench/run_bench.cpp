// One run of a signed trivial program, three ways, in one process:
//   /run on a kept-alive connection to a real local-daemon, next to starting
//   the same program directly (the server's own work beside the spawn);
//   the whole exec command as the user nobody, next to a direct start and
//   to `sudo -n`;
//   the handler's steps one by one: decode, verify, take the handles,
//   start and wait.
//
//   run_bench TOLVANE-RUNAS PROGRAM SIGNING-KEY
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
#include "sign/verify.h"
#include "windows/environ.h"
#include "windows/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosPerRun(int runs, const std::function<bool()>& once) {
  once();  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!once()) {
      std::fprintf(stderr, "a run failed\n");
      return -1;
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

// A process's start as a whole: the medians of its wall time and of its
// page faults over `runs` starts.
struct StartCost {
  double micros;
  long faults;
};
StartCost MedianStart(int runs, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<double> micros;
  std::vector<long> faults;
  for (int i = 0; i <= runs; ++i) {
    rusage usage{};
    const auto start = Clock::now();
    bench::RunProcess(args, env, false, &usage);
    if (i == 0) continue;  // warm up
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    faults.push_back(usage.ru_minflt + usage.ru_majflt);
  }
  std::sort(micros.begin(), micros.end());
  std::sort(faults.begin(), faults.end());
  return {micros[micros.size() / 2], faults[faults.size() / 2]};
}

bool PostRun(int fd, const std::string& body) {
  const std::string req = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_bench TOLVANE-RUNAS PROBE SIGNING-KEY\n");
    return 2;
  }
  char tmpl[] = "/tmp/tolvane-runbench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const std::string exe = root + "/tolvane-runas";
  const std::string probe = root + "/probe";
  std::filesystem::copy_file(argv[1], exe);
  std::filesystem::copy_file(argv[2], probe);
  ::chmod(exe.c_str(), 0755);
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
  const StartCost bare = MedianStart(runs, {exe}, env);
  const StartCost floor = MedianStart(runs, {"/bin/true"}, env);
  std::printf("bare start: %.0f us, %ld page faults; /bin/true: %.0f us, %ld page faults; ratios %.2f and %.2f "
              "(goal <= 1.5)\n",
              bare.micros, bare.faults, floor.micros, floor.faults, bare.micros / floor.micros,
              double(bare.faults) / double(floor.faults));

  const double direct = MicrosPerRun(runs, [&] { return bench::RunProcess({probe, "exit", "0"}, env, false); });

  const int devnull = ::open("/dev/null", O_RDWR);
  windows::RunPayload p;
  p.Executable = probe;
  p.Arguments = {probe, "exit", "0"};
  p.ProcessID = static_cast<std::uint32_t>(::getpid());
  p.Stdin = p.Stdout = p.Stderr = static_cast<std::uint64_t>(devnull);
  const std::string body = windows::EncodeRunPayload(p);
  // The program is root's and only root's to change: it runs in place.
  const double viaRun = MicrosPerRun(runs, [&] { return PostRun(fd, body); });
  std::printf("/run kept alive: %.0f us per run; direct start: %.0f us; ratio %.2f (goal <= 1.3)\n", viaRun, direct,
              viaRun / direct);
  // Group-writable: it runs from the sealed copy.
  ::chmod(probe.c_str(), 0775);
  const double viaCopy = MicrosPerRun(runs, [&] { return PostRun(fd, body); });
  ::chmod(probe.c_str(), 0755);
  std::printf("/run in place %.0f us, from the sealed copy %.0f us (in place saves %.0f us, %.0f%%)\n", viaRun, viaCopy,
              viaCopy - viaRun, 100.0 * (viaCopy - viaRun) / viaCopy);

  const double exec = MicrosPerRun(runs / 3, [&] { return bench::RunProcess({exe, "exec", probe, "exit", "0"}, env, true); });
  const bool haveSudo = ::access("/usr/bin/sudo", X_OK) == 0;
  const double sudo = haveSudo ? MicrosPerRun(runs / 3, [&] {
    return bench::RunProcess({"/usr/bin/sudo", "-n", probe, "exit", "0"}, env, false);
  })
                               : -1;
  std::printf("exec as nobody: %.0f us; direct start: %.0f us (ratio %.2f, goal <= 3); sudo -n: %.0f us (ratio %.2f, goal <= 0.4)\n",
              exec, direct, exec / direct, sudo, haveSudo ? exec / sudo : 0.0);

  // The handler's steps, in this process.
  const double decode = MicrosPerRun(10000, [&] { return windows::DecodeRunPayload(body).has_value(); });
  auto verifyOnce = [&](bool inPlace) {
    auto file = os::File::OpenProgram(probe);
    if (!file) return false;
    auto image = os::ProgramImage::Create(*file);
    return image && image->InPlace() == inPlace && sign::VerifyOnCopy(*image, *file).Ok() && image->Seal().has_value();
  };
  const double verify = MicrosPerRun(runs, [&] { return verifyOnce(true); });
  ::chmod(probe.c_str(), 0775);
  const double verifyCopy = MicrosPerRun(runs, [&] { return verifyOnce(false); });
  ::chmod(probe.c_str(), 0755);
  const double handles = MicrosPerRun(runs, [&] {
    auto client = os::ClientProcess::Open(static_cast<std::uint32_t>(::getpid()));
    if (!client) return false;
    for (int i = 0; i < 3; ++i) {
      if (!client->Duplicate(static_cast<std::uint64_t>(devnull))) return false;
    }
    return true;
  });
  const auto childEnv = windows::CompleteEnvironment(os::CurrentEnvironment(), {false, std::nullopt});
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
      "steps: decode %.1f us, open+verify in place %.0f us (into a sealed copy %.0f us), take 3 handles %.0f us, "
      "start+wait %.0f us\n",
      decode, verify, verifyCopy, handles, spawn);

  ::close(fd);
  ::kill(daemon, SIGINT);
  ::waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
