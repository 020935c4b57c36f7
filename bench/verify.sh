#!/bin/bash
# Signature check speed and memory: VerifyOnCopy (bench/verify_bench.cpp)
# over a 16 MiB and a 256 MiB file, against `openssl dgst -sha256` over the
# same files in the same run. Goal: at least 0.9 of openssl's throughput,
# and a peak memory that does not grow with the file's size.
#   bench/verify.sh [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}

cmake --preset linux >/dev/null
cmake --build --preset linux --target verify_bench -- --no-print-directory >/dev/null
bench=build/linux/bench/verify_bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -sha256 -noenc -days 1 -subj /CN=bench \
  -keyout "$tmp/key.pem" -outform DER -out "$tmp/cert.der" 2>/dev/null

# Median of the wall times (seconds) of REPS runs of a command.
median_seconds() {
  local times=() t
  for ((i = 0; i < reps; i++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

printf '%-8s %16s %16s %8s %14s\n' size "ours MB/s" "openssl MB/s" ratio "peak RSS MiB"
for mib in 16 256; do
  f="$tmp/program-$mib.bin"
  openssl rand -out "$f" $((mib * 1024 * 1024))
  openssl dgst -sha256 -sign "$tmp/key.pem" -out "$f.sign" "$f"
  cat "$f" >/dev/null  # both read from the page cache

  csv=$(TOLVANE_BENCH_FILE="$f" TOLVANE_BENCH_CERT="$tmp/cert.der" "$bench" \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)
  # The median row: bytes_per_second is column 6, the peak_rss_MiB counter the last.
  ours=$(echo "$csv" | awk -F, '/_median"?,/ {printf "%.0f", $6 / 1e6}')
  rss=$(echo "$csv" | awk -F, '/_median"?,/ {printf "%.1f", $NF}')

  secs=$(median_seconds openssl dgst -sha256 "$f")
  theirs=$(awk -v m="$mib" -v s="$secs" 'BEGIN {print m * 1048576 / s / 1e6}')
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')
  printf '%-8s %16.0f %16.0f %8.2f %14s\n' "${mib}MiB" "$ours" "$theirs" "$ratio" "$rss"
done
