#!/bin/bash
# What finding a caller's paths costs per /run (bench/resolve_bench.cpp):
# the program, its signature and the working directory, each found by the
# kernel, with the service's own rights and with the caller's (the thread
# takes the caller's identity for each lookup and its own back after it). Prints the median time of each way
# and, counted with strace -f -c over many runs, the system calls per /run
# that each way makes. Run as root.
#   bench/resolve.sh [COUNT]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-2000}

cmake --preset linux >/dev/null
cmake --build --preset linux --target resolve_bench -- --no-print-directory >/dev/null
bench=build/linux/bench/resolve_bench
command -v strace >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends strace >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
# A program four directories down, and a working directory beside it.
mkdir -p "$tmp/opt/tools/bin/x86_64" "$tmp/home/user/project"
cp /bin/true "$tmp/opt/tools/bin/x86_64/prog"
head -c 256 /dev/zero >"$tmp/opt/tools/bin/x86_64/prog.sign"
program=$tmp/opt/tools/bin/x86_64/prog
dir=$tmp/home/user/project

"$bench" "$program" "$dir"

# The calls of COUNT runs less those of none (the process's own start and
# end), per run.
calls() {
  strace -f -c -o "$tmp/trace" "$bench" "$program" "$dir" "$1" "$2"
  awk '$NF == "total" {print $(NF-2)}' "$tmp/trace"
}
for way in service caller; do
  base=$(calls "$way" 0)
  all=$(calls "$way" "$count")
  awk -v w="$way" -v a="$all" -v b="$base" -v n="$count" \
    'BEGIN {printf "%-8s system calls per /run: %.1f\n", w, (a - b) / n}'
done
