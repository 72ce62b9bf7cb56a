#!/usr/bin/env bash
# Runs every benchmark of a bench build: BIN_DIR is build/bench/bin.
set -euo pipefail
bin_dir=${1:?usage: run.sh BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)

"$bin_dir/fingerprint_benchmark"
bash "$here/fingerprint_vs_md5sum.sh" "$bin_dir"

# Every program named bench_*: the Google Benchmark ones and bench_station
# (whole processes against the simulator; BENCH_ROUNDS rounds, default 5).
for bench in "$bin_dir"/bench_*; do
  if [ -x "$bench" ]; then "$bench"; fi
done
