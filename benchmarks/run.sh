#!/usr/bin/env bash
# Runs every benchmark of a bench build: BIN_DIR is build/bench/bin. A
# benchmark that fails (or crashes) is reported and the others still run; the
# script ends with status 1 when any failed.
set -uo pipefail
bin_dir=${1:?usage: run.sh BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)

failed=()
run() {
  local name=$1
  shift
  "$@"
  local status=$?
  if [ "$status" -ne 0 ]; then
    echo "run.sh: $name failed with status $status" >&2
    failed+=("$name")
  fi
}

run fingerprint_benchmark "$bin_dir/fingerprint_benchmark"
run fingerprint_vs_md5sum.sh bash "$here/fingerprint_vs_md5sum.sh" "$bin_dir"

# Real photographs for bench_quillet_jpeg, made afresh in a scratch folder.
photos=$(mktemp -d "${TMPDIR:-/tmp}/quillet-photos.XXXXXX")
trap 'rm -rf "$photos"' EXIT
if bash "$here/real_photos.sh" "$photos"; then
  export QUILLET_BENCH_PHOTOS=$photos
else
  echo "bench_quillet_jpeg: no real photographs (see above), made-up pictures only"
fi

# Every program named bench_*: the Google Benchmark ones and bench_station
# (whole processes against the simulator; BENCH_ROUNDS rounds, default 5).
for bench in "$bin_dir"/bench_*; do
  if [ -x "$bench" ]; then run "$(basename "$bench")" "$bench"; fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "run.sh: ${#failed[@]} benchmark(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "run.sh: every benchmark ran"
