#!/usr/bin/env bash
# Runs every fuzz target of fuzz/targets.txt (or the ones named) for a bounded
# time each, one after the other at the lowest priority, starting from its seed
# corpus in fuzz/corpus/<target>/. New inputs go to build/fuzz/corpus/<target>/
# (the seeds in the repository stay as they are), crashes to build/fuzz/crashes/.
#   fuzz/run.sh BIN_DIR [TARGET...]
# FUZZ_SECONDS (default 30): time per target. FUZZ_RUNS: a number of executions
# per target instead of a time. FUZZ_JOBS (default 1): processes per target,
# sharing its corpus (FUZZ_RUNS then counts per process; their logs are
# build/fuzz/<target>.log.d/fuzz-N.log).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(cd "$1" && pwd)"
shift
build="$(cd "$bin/.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
mkdir -p "$build/crashes"
# Several targets write a scratch file per input: on tmpfs that costs nothing.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

status=0
while read -r target max_len dict; do
  case "$target" in ''|'#'*) continue ;; esac
  if [ $# -gt 0 ] && [[ " $* " != *" $target "* ]]; then continue; fi
  found="$build/corpus/$target"
  mkdir -p "$found"
  options=(-max_len="$max_len" -artifact_prefix="$build/crashes/$target-" -close_fd_mask=3 -print_final_stats=1)
  if [ "$dict" != "-" ]; then options+=(-dict="$here/dict/$dict"); fi
  if [ -n "${FUZZ_RUNS:-}" ]; then options+=(-runs="$FUZZ_RUNS"); else options+=(-max_total_time="$seconds"); fi
  jobs="${FUZZ_JOBS:-1}"
  workdir="$build"
  if [ "$jobs" -gt 1 ]; then
    # libFuzzer writes each job's output to fuzz-N.log in its working folder.
    rm -rf "$build/$target.log.d"
    mkdir -p "$build/$target.log.d"
    options+=(-jobs="$jobs" -workers="$jobs")
    workdir="$build/$target.log.d"
  fi
  echo "== $target"
  if ! (cd "$workdir" && nice -n 19 "$bin/$target" "${options[@]}" "$found" "$here/corpus/$target" </dev/null 2>"$build/$target.log"); then
    echo "$target FAILED: see $build/$target.log and $build/crashes/"
    status=1
  fi
  logs=("$build/$target.log")
  if [ "$jobs" -gt 1 ]; then logs=("$workdir"/fuzz-*.log); fi
  for log in "${logs[@]}"; do
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|^#[0-9]+ *DONE' \
      "$log" | tr '\n' ' ' || true
    echo
  done
done <"$here/targets.txt"
exit $status
