// The service under a burst of several users, next to yardsticks that run
// beside it on the same machine at the same moment:
//   a bystander's kept-alive /ping, p99 and worst, while 8 users run 500
//   execs at once, against local-daemon and against a plain C server
//   (c_server) under the same burst; and the same during 500 direct starts
//   of the program, the control;
//   /run on a kept-alive connection next to a direct start of the program;
//   exec of a static program next to a static starter (two process starts,
//   the floor);
//   the service's resident memory fresh and once idle again after the loads.
// Every figure is taken over several rounds in turn, and printed as the
// median with the spread (lowest to highest round).
//
//   load_bench TOLVANE-RUNAS STATIC-PROGRAM STATIC-STARTER C-SERVER SIGNING-KEY [ROUNDS]
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsers = 8;
constexpr int kBurst = 500;
// The users of the burst; the bystander is this process (root).
constexpr uid_t kFirstUser = 61001;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// kBurst starts of `args` at once, spread over kUsers users; how many did
// not end with status 0.
int Burst(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<pid_t> pids;
  for (int i = 0; i < kBurst; ++i) pids.push_back(bench::SpawnAs(kFirstUser + static_cast<uid_t>(i % kUsers), args, env));
  int failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

struct Latency {
  double p99 = -1, worst = -1;  // microseconds; -1 when a ping failed
};

// A bystander pinging `socket` on one kept-alive connection, a ping every
// millisecond, while `load` runs.
Latency PingDuring(const std::string& socket, const std::function<void()>& load) {
  const int fd = bench::Connect(socket);
  if (fd < 0) return {};
  std::atomic<bool> stop{false};
  std::vector<double> took;
  bool failed = false;
  std::thread bystander([&] {
    while (!stop.load()) {
      const auto start = Clock::now();
      if (!bench::Ping(fd)) {
        failed = true;
        return;
      }
      took.push_back(Micros(Clock::now() - start));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  load();
  stop = true;
  bystander.join();
  ::close(fd);
  if (failed || took.empty()) return {};
  std::sort(took.begin(), took.end());
  return {took[took.size() * 99 / 100], took.back()};
}

// The median of `runs` runs of each way, the ways taking turns; -1 for a
// way that failed.
std::vector<double> Medians(int runs, const std::vector<std::function<bool()>>& ways) {
  std::vector<std::vector<double>> took(ways.size());
  std::vector<bool> failed(ways.size(), false);
  for (int i = 0; i <= runs; ++i) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      const auto start = Clock::now();
      if (!ways[w]()) failed[w] = true;
      if (i > 0) took[w].push_back(Micros(Clock::now() - start));
    }
  }
  std::vector<double> out;
  for (std::size_t w = 0; w < ways.size(); ++w) {
    std::sort(took[w].begin(), took[w].end());
    out.push_back(failed[w] ? -1.0 : took[w][took[w].size() / 2]);
  }
  return out;
}

// "median (lowest-highest)" of a figure over the rounds.
std::string Spread(std::vector<double> v, const char* format = "%.2f") {
  if (v.empty() || std::find_if(v.begin(), v.end(), [](double x) { return x < 0; }) != v.end()) return "failed";
  std::sort(v.begin(), v.end());
  char out[128];
  std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(out, sizeof out, f.c_str(), v[v.size() / 2], v.front(), v.back());
  return out;
}

bool WaitConnectable(const std::string& socket) {
  for (int i = 0; i < 2000; ++i) {
    if (const int fd = bench::Connect(socket); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The resident memory of `pid` that is its own: anonymous pages (heap,
// stacks), not the pages of its executable and libraries, which the
// first requests bring in and the kernel may drop and read again at will.
long OwnRssKiB(pid_t pid) { return bench::RssKiB(pid, "RssAnon:"); }

std::string Copy(const std::string& from, const std::string& to, mode_t mode) {
  std::filesystem::copy_file(from, to);
  ::chmod(to.c_str(), mode);
  return to;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: load_bench TOLVANE-RUNAS STATIC-PROGRAM STATIC-STARTER C-SERVER SIGNING-KEY [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 5;
  char tmpl[] = "/tmp/tolvane-loadbench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const std::string exe = Copy(argv[1], root + "/tolvane-runas", 0755);
  const std::string program = Copy(argv[2], root + "/static-true", 0755);
  const std::string starter = Copy(argv[3], root + "/static-starter", 0755);
  const std::string cServer = Copy(argv[4], root + "/c-server", 0755);
  if (!bench::RunProcess({"/usr/bin/openssl", "dgst", "-sha256", "-sign", argv[5], "-out", program + ".sign", program},
                         {}, false)) {
    std::fprintf(stderr, "signing failed\n");
    return 1;
  }
  ::chmod((program + ".sign").c_str(), 0644);

  const std::string socket = root + "/run/tolvane-runas/runas.socket";
  const std::string yardstick = root + "/c-server.socket";
  const std::vector<std::string> env = {"SystemDrive=" + root, "PATH=/usr/bin:/bin"};
  const pid_t daemon = bench::SpawnAs(0, {exe, "local-daemon"}, env);
  const pid_t cserver = bench::SpawnAs(0, {cServer, yardstick}, env);
  if (!WaitConnectable(socket) || !WaitConnectable(yardstick)) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long fresh = bench::RssKiB(daemon);
  const long freshOwn = OwnRssKiB(daemon);

  // The burst and the control, each with the bystander on either server.
  std::vector<double> execOurs, execC, execRatio, directOurs, directC, directRatio;
  int execFailed = 0, directFailed = 0;
  const std::vector<std::string> execArgs = {exe, "exec", program};
  const std::vector<std::string> directArgs = {program};
  for (int r = 0; r < rounds; ++r) {
    const Latency eo = PingDuring(socket, [&] { execFailed += Burst(execArgs, env); });
    const Latency ec = PingDuring(yardstick, [&] { execFailed += Burst(execArgs, env); });
    const Latency d0 = PingDuring(socket, [&] { directFailed += Burst(directArgs, env); });
    const Latency dc = PingDuring(yardstick, [&] { directFailed += Burst(directArgs, env); });
    execOurs.push_back(eo.p99 / 1000);
    execC.push_back(ec.p99 / 1000);
    execRatio.push_back(eo.p99 < 0 || ec.p99 < 0 ? -1 : eo.p99 / ec.p99);
    directOurs.push_back(d0.p99 / 1000);
    directC.push_back(dc.p99 / 1000);
    directRatio.push_back(d0.p99 < 0 || dc.p99 < 0 ? -1 : d0.p99 / dc.p99);
    std::printf("round %d: worst /ping during the execs %.1f ms (C server %.1f ms), during the direct starts %.1f ms "
                "(C server %.1f ms)\n",
                r + 1, eo.worst / 1000, ec.worst / 1000, d0.worst / 1000, dc.worst / 1000);
  }
  std::printf("bystander /ping p99 while %d users run %d execs: %s ms; C server %s ms; ratio %s (goal <= 3)%s\n", kUsers,
              kBurst, Spread(execOurs).c_str(), Spread(execC).c_str(), Spread(execRatio).c_str(),
              execFailed > 0 ? (" [" + std::to_string(execFailed) + " execs failed]").c_str() : "");
  std::printf("bystander /ping p99 during %d direct starts: %s ms; C server %s ms; ratio %s (goal <= 1)%s\n", kBurst,
              Spread(directOurs).c_str(), Spread(directC).c_str(), Spread(directRatio).c_str(),
              directFailed > 0 ? (" [" + std::to_string(directFailed) + " starts failed]").c_str() : "");

  // The two ratios of one run, as the user nobody where a user asks.
  const int devnull = ::open("/dev/null", O_RDWR);
  const std::string fds = std::to_string(devnull);
  const std::string body = "{\"executable\":\"" + program + "\",\"arguments\":[\"" + program +
                           "\"],\"processID\":" + std::to_string(::getpid()) + ",\"stdin\":" + fds +
                           ",\"stdout\":" + fds + ",\"stderr\":" + fds + "}";
  const int kept = bench::Connect(socket);
  std::vector<double> runRatio, execStarterRatio;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Medians(60, {[&] { return bench::RunProcess({program}, env, false); },
                                [&] { return bench::PostRun(kept, body); }});
    runRatio.push_back(a[0] < 0 || a[1] < 0 ? -1 : a[1] / a[0]);
    const auto b = Medians(30, {[&] { return bench::RunProcess({starter, program}, env, true); },
                                [&] { return bench::RunProcess({exe, "exec", program}, env, true); }});
    execStarterRatio.push_back(b[0] < 0 || b[1] < 0 ? -1 : b[1] / b[0]);
  }
  ::close(kept);
  std::printf("/run kept alive / a direct start: %s (goal <= 1.0)\n", Spread(runRatio).c_str());
  std::printf("exec of a static program / the static starter: %s (goal <= 2.0)\n", Spread(execStarterRatio).c_str());

  // Idle again: the last connection closed a moment ago.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = bench::RssKiB(daemon);
  const long afterOwn = OwnRssKiB(daemon);
  std::printf("resident memory after the loads, idle again: %.1f MiB; fresh: %.1f MiB; difference %.1f MiB "
              "(goal <= 4)\n",
              after / 1024.0, fresh / 1024.0, (after - fresh) / 1024.0);
  std::printf("  of it the service's own (anonymous: heap, stacks): %.1f MiB; fresh: %.1f MiB; difference %.1f MiB\n",
              afterOwn / 1024.0, freshOwn / 1024.0, (afterOwn - freshOwn) / 1024.0);

  ::kill(daemon, SIGINT);
  ::waitpid(daemon, nullptr, 0);
  ::kill(cserver, SIGKILL);
  ::waitpid(cserver, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
