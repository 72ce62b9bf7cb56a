#!/usr/bin/env bash
# run.sh against stand-in benchmarks: one that fails does not keep the others
# from running, is named, and makes the script's status 1; all passing gives 0.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/run_sh_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$scratch/bin" "$scratch/scripts"
cp "$here/run.sh" "$scratch/scripts/"
printf 'echo md5sum-side-by-side\n' > "$scratch/scripts/fingerprint_vs_md5sum.sh"
printf '#!/bin/sh\necho fingerprint\n' > "$scratch/bin/fingerprint_benchmark"
printf '#!/bin/sh\necho first; kill -ABRT $$\n' > "$scratch/bin/bench_a_crashes"
printf '#!/bin/sh\necho second\n' > "$scratch/bin/bench_b_passes"
chmod +x "$scratch/bin/"*

fail() { echo "run_sh_test: $*" >&2; exit 1; }
out=$(bash "$scratch/scripts/run.sh" "$scratch/bin" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "status $status with a crashing benchmark, expected 1: $out"
grep -q second <<<"$out" || fail "the benchmark after the crashing one did not run: $out"
grep -q "bench_a_crashes failed" <<<"$out" || fail "the crashing benchmark is not named: $out"

rm "$scratch/bin/bench_a_crashes"
out=$(bash "$scratch/scripts/run.sh" "$scratch/bin" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "status $status with every benchmark passing: $out"
echo "run_sh_test: passed"
