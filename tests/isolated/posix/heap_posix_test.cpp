// The service's heap settings (os::ReturnFreedMemory) after a burst of
// threads: what the threads touched goes back to the system once they have
// ended, however many cores the machine has. Each test runs in a process of
// its own: the settings hold for the whole process, and glibc never gives up
// an arena that earlier threads made.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"

namespace {

constexpr std::size_t kKiB = 1024;

// The resident anonymous memory of this process in bytes.
std::size_t ResidentAnonymous() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * kKiB;
  }
  return 0;
}

// `threads` threads, all alive at once, each holding what a request's
// thread does: small blocks (a request's texts) and a block of 64 KiB (a
// piece the verifier reads, below the mapping threshold), all written, then
// freed; then they end.
void Burst(int threads) {
  std::barrier allHold(threads);
  std::vector<std::thread> burst;
  for (int i = 0; i < threads; ++i) {
    burst.emplace_back([&] {
      std::vector<std::string> texts;
      for (int j = 0; j < 100; ++j) texts.emplace_back(200, 't');
      std::vector<char> piece(64 * kKiB, 'p');
      allHold.arrive_and_wait();
    });
  }
  for (auto& t : burst) t.join();
}

// Left alone, glibc gives each thread that allocates while the others
// hold their arenas an arena of its own, up to eight per core, and keeps
// the top of a thread's arena (up to 128 KiB) resident for good; trimming
// does not reach it. Sixty-four such threads at once kept some 90 KiB
// each on a machine of 15 cores (5.6 MiB), and no fewer on one with more.
TEST(HeapSettings, ABurstOfThreadsGivesItsHeapBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has a heap of its own and keeps freed memory in its quarantine";
#endif
  os::ReturnFreedMemory();
  Burst(4);  // what a few threads keep whatever the settings
  os::TrimFreedMemory();
  const std::size_t before = ResidentAnonymous();

  Burst(64);
  os::TrimFreedMemory();
  const std::size_t after = ResidentAnonymous();
  std::printf("resident anonymous memory: %zu KiB before the burst, %zu KiB after\n", before / kKiB, after / kKiB);
  EXPECT_LE(after, before + 1024 * kKiB) << "64 threads kept " << (after - before) / kKiB
                                          << " KiB after they ended";
}

}  // namespace
