// The socket server as a client sees it, against a real local-daemon:
// /ping round trips on one kept-alive connection and with a new connection
// each; the whole process time of `is-installed` next to curl for the same
// request (both as the user nobody, so that is-installed really asks); the
// server's resident memory idle and with 100 idle connections.
//
//   server_bench PATH-TO-tolvane-runas [benchmark flags]
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <fcntl.h>
#include <pthread.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both paths are filled in by main before the benchmarks run. Target looks them up when a
// benchmark starts, because the BENCHMARK lines register before main, when the strings are still
// empty.
std::string g_socket;
std::string g_baselineSocket;

int Connect(const std::string& path = g_socket) { return bench::Connect(path); }

// Argument 0: local-daemon; 1: the baseline, a minimal thread-per-connection
// server that answers every read with a fixed 204 (the floor this machine's
// scheduler allows).
const std::string& Target(const benchmark::State& state) { return state.range(0) == 0 ? g_socket : g_baselineSocket; }

void BM_PingKeepAlive(benchmark::State& state) {
  const int fd = Connect(Target(state));
  for (auto _ : state) {
    if (!bench::Ping(fd)) state.SkipWithError("ping failed");
  }
  ::close(fd);
}
BENCHMARK(BM_PingKeepAlive)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PingNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = Connect(Target(state));
    if (fd < 0 || !bench::Ping(fd)) state.SkipWithError("ping failed");
    ::close(fd);
  }
}
BENCHMARK(BM_PingNewConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Owns the descriptor it is given and closes it when the client hangs up or a write fails. It
// doesn't parse: one read gets one answer, which suits Ping, as that waits for each answer before
// sending again.
void* BaselineConnection(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<long>(arg));
  static const char answer[] = "HTTP/1.1 204 No Content\r\nDate: Mon, 14 Dec 2026 05:41:33 GMT\r\n\r\n";
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
    if (::write(fd, answer, sizeof answer - 1) < 0) break;
  }
  ::close(fd);
  return nullptr;
}

// The child stays in the accept loop and never returns to the caller, so main has to kill it. The
// socket accepts connections only some time after the fork, hence the polling in main.
pid_t StartBaseline(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 128) != 0) _exit(1);
    while (true) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      pthread_t t;
      // The descriptor's number itself travels in the pointer, so the next accept can't change it
      // under a thread that is still starting.
      pthread_create(&t, nullptr, BaselineConnection, reinterpret_cast<void*>(static_cast<long>(c)));
      pthread_detach(t);
    }
  }
  return pid;
}

// Mean wall time of a whole process run, in microseconds.
double ProcessMicros(const std::vector<std::string>& args, const std::vector<std::string>& env, int runs) {
  // The clock spans all the runs, with fork, exec and wait in each. The first failed run gives up
  // with -1.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    int status = 0;
    ::waitpid(bench::Spawn(args, env, true), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s failed\n", args.back().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_bench PATH-TO-tolvane-runas [benchmark flags]\n");
    return 2;
  }
  char tmpl[] = "/tmp/tolvane-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const std::string exe = root + "/tolvane-runas";
  std::filesystem::copy_file(argv[1], exe);
  ::chmod(exe.c_str(), 0755);
  g_socket = root + "/run/tolvane-runas/runas.socket";
  const std::vector<std::string> env = {"SystemDrive=" + root, "PATH=/usr/bin:/bin"};
  const pid_t daemon = bench::Spawn({exe, "local-daemon"}, env);
  for (int i = 0; i < 2000; ++i) {
    if (const int fd = Connect(); fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  g_baselineSocket = root + "/baseline.socket";
  const pid_t baseline = StartBaseline(g_baselineSocket);
  for (int i = 0; i < 2000; ++i) {
    if (const int fd = Connect(g_baselineSocket); fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Memory first, while the server is fresh.
  const long idle = bench::RssKiB(daemon);
  std::vector<int> conns;
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect();
    if (fd >= 0 && bench::Ping(fd)) conns.push_back(fd);  // served once, then idle on its thread
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long busy = bench::RssKiB(daemon);
  std::printf("server RSS idle: %ld KiB (goal < 4096); with %zu idle connections: %ld KiB, %.1f KiB each (goal < 32)\n",
              idle, conns.size(), busy, conns.empty() ? 0.0 : double(busy - idle) / conns.size());
  for (int fd : conns) ::close(fd);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const int runs = 100;
  const double ours = ProcessMicros({exe, "is-installed"}, env, runs);
  const double curl = ProcessMicros({"/usr/bin/curl", "-sf", "--unix-socket", g_socket, "http://x/ping"}, env, runs);
  std::printf("is-installed process: %.0f us; curl --unix-socket: %.0f us; ratio %.2f (goal <= 0.25)\n", ours, curl,
              ours / curl);

  ::kill(daemon, SIGINT);
  ::waitpid(daemon, nullptr, 0);
  ::kill(baseline, SIGKILL);
  ::waitpid(baseline, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
