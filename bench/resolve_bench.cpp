// What finding a caller's paths costs a /run: the program and its
// signature opened (os::File::OpenProgram, OpenRegular) and the working
// directory located and entered, with the service's own rights and with a
// caller's (the user nobody), where the kernel resolves each path while
// the thread has the caller's identity, which it gives back afterwards.
//   resolve_bench PROGRAM WORKING-DIR            median time of each way
//   resolve_bench PROGRAM WORKING-DIR WAY COUNT  COUNT runs of WAY alone,
//                                                for a system call count
// WAY: "service" or "caller". PROGRAM needs its PROGRAM.sign beside it.
// bench/resolve.sh runs both, the second under strace.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "os/file.h"
#include "os/posix/resolve_posix.h"

namespace {

// The three lookups of one /run; false when one fails.
bool FindAll(const std::string& program, const std::string& dir, const std::optional<os::FileSystemCaller>& as) {
  auto file = os::File::OpenProgram(program, as);
  if (!file) return false;
  auto signature = os::File::OpenRegular(program + ".sign", os::File::Share::ReadWrite, file->ResolvedAs());
  if (!signature) return false;
  return os::posix::LocatePathAs(as, dir, O_DIRECTORY, true).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: resolve_bench PROGRAM WORKING-DIR [service|caller COUNT]\n");
    return 2;
  }
  const std::string program = argv[1], dir = argv[2];
  const std::optional<os::FileSystemCaller> nobody = os::FileSystemCaller{65534, 65534, {}};
  auto as = [&](const std::string& way) { return way == "caller" ? nobody : std::nullopt; };
  if (argc == 5) {
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      if (!FindAll(program, dir, as(argv[3]))) return 1;
    }
    return 0;
  }
  for (const std::string way : {"service", "caller"}) {
    std::vector<double> micros;
    for (int i = 0; i < 2001; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!FindAll(program, dir, as(way))) {
        std::fprintf(stderr, "%s: a lookup failed\n", way.c_str());
        return 1;
      }
      if (i > 0) micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-8s program, signature and working directory: %7.1f us (median of %zu)\n", way.c_str(),
                micros[micros.size() / 2], micros.size());
  }
  return 0;
}
