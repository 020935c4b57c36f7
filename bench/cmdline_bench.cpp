// Splitting of long command lines (the service's clients may pass many
// arguments).
#include <benchmark/benchmark.h>

#include "util/cmdline.h"

static void BM_SplitCommandLine(benchmark::State& state) {
  std::string line = "\"C:\\Program Files\\tolvane-runas\\tolvane-runas.exe\" exec prog.exe";
  for (int i = 0; i < state.range(0); ++i) line += " \"arg with blanks\\\\\" plain a\\\"b";
  for (auto _ : state) benchmark::DoNotOptimize(util::SplitCommandLine(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_SplitCommandLine)->Arg(10)->Arg(1000);
