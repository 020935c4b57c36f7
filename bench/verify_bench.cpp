// VerifyOnCopy over a large file: throughput (bytes per second) and the
// process's peak memory, which must not grow with the file's size.
// bench/verify.sh makes the files and signatures, runs this for 16 MiB and
// 256 MiB, and compares with `openssl dgst -sha256` over the same files.
//   TOLVANE_BENCH_FILE  the program file (its signature beside it, .sign)
//   TOLVANE_BENCH_CERT  the DER certificate whose key made the signature
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "sign/verify.h"

namespace {

std::vector<char> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_VerifyOnCopy(benchmark::State& state) {
  const char* program = std::getenv("TOLVANE_BENCH_FILE");
  const char* cert = std::getenv("TOLVANE_BENCH_CERT");
  if (program == nullptr || cert == nullptr) {
    state.SkipWithError("set TOLVANE_BENCH_FILE and TOLVANE_BENCH_CERT (bench/verify.sh does)");
    return;
  }
  const std::vector<char> der = readAll(cert);
  sign::CertificateOnce certificate([&] { return std::as_bytes(std::span(der)); });
  std::int64_t total = 0;
  for (auto _ : state) {
    auto file = os::File::Open(program);
    if (!file) {
      state.SkipWithError(file.error().Message().c_str());
      return;
    }
    util::DiscardSink discard;
    const sign::CopyResult r = sign::verifyOnCopy(certificate, discard, *file);
    if (!r.Ok()) {
      state.SkipWithError(r.error->Message().c_str());
      return;
    }
    total += r.copied;
  }
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_VerifyOnCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
