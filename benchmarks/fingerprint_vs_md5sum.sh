#!/usr/bin/env bash
# Side by side: `corvane-cli fingerprint` of a 4 MB image against `md5sum` of the
# same file, whole processes, interleaved and repeated. The goal is at least 0.9
# times md5sum's throughput (ratio = md5sum time / fingerprint time).
#
# Yardstick: `md5sum` is the fastest honest form of the alternative, one small
# program that digests the same file (the fingerprint's 256 header bytes
# included). `openssl dgst -md5` digests faster per byte, but loading its
# library and configuration makes the whole process slower on a file of this
# size (about 1.5 times md5sum's CPU time here); fingerprint_benchmark compares
# the digest itself with OpenSSL's MD5 in-process.
set -euo pipefail
bin_dir=${1:?usage: fingerprint_vs_md5sum.sh BIN_DIR [ROUNDS]}
rounds=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

image="$work/sample.up"
"$bin_dir/corvane-sim" make-image "$image" --chip tz4106 --flash-kb 4096 --seed 11
cat "$image" >/dev/null  # into the page cache for both

now_ns() { date +%s%N; }
cli_ns=0
md5_ns=0
for ((i = 0; i < rounds; i++)); do
    t0=$(now_ns)
    "$bin_dir/corvane-cli" fingerprint "$image" >/dev/null
    t1=$(now_ns)
    md5sum "$image" >/dev/null
    t2=$(now_ns)
    cli_ns=$((cli_ns + t1 - t0))
    md5_ns=$((md5_ns + t2 - t1))
done

size=$(stat -c %s "$image")
awk -v cli="$cli_ns" -v md5="$md5_ns" -v n="$rounds" -v size="$size" 'BEGIN {
    printf "fingerprint vs md5sum, %d rounds of a %d-byte image\n", n, size
    printf "corvane-cli fingerprint: %.2f ms per run, %.0f MB/s\n", cli / n / 1e6, size * n / (cli / 1e9) / 1e6
    printf "md5sum:                  %.2f ms per run, %.0f MB/s\n", md5 / n / 1e6, size * n / (md5 / 1e9) / 1e6
    printf "wall-clock throughput ratio (goal >= 0.90): %.2f\n", md5 / cli
}'

# CPU time per process is steadier than wall time on a busy machine.
if command -v perf >/dev/null 2>&1; then
    task_ms() { perf stat -x, -r "$rounds" -e task-clock "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }'; }
    cli_ms=$(task_ms "$bin_dir/corvane-cli" fingerprint "$image")
    md5_ms=$(task_ms md5sum "$image")
    awk -v cli="$cli_ms" -v md5="$md5_ms" 'BEGIN {
        printf "CPU time per run: corvane-cli fingerprint %.2f ms, md5sum %.2f ms\n", cli, md5
        printf "CPU throughput ratio (goal >= 0.90): %.2f\n", md5 / cli
    }'
fi
