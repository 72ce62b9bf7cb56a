#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ with
# the project's own writers: two sample images and a dial from corvane-sim,
# everything else from fuzz_seed_writer (both from the fuzz build by default).
#   fuzz/make_corpus.sh [BIN_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../build/fuzz/bin}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin/corvane-sim" make-image "$work/tz4101.up" --chip tz4101 --flash-kb 40 --psm-kb 8 --seed 3 \
    --psm-text bt_name=watch >/dev/null
"$bin/corvane-sim" make-image "$work/tz4106.up" --chip tz4106 --flash-kb 40 --psm-kb 8 --seed 4 \
    --psm bt_addr=112233445566 --psm-text "$(printf 'n%.0s' {1..64})=longest name" --psm counter=01000000 >/dev/null
mkdir -p "$here/corpus/fuzz_quillet_dial"
"$bin/corvane-sim" make-dial "$here/corpus/fuzz_quillet_dial/small_dial" --background 24x24 --thumbnail 8 \
    --resources 2 >/dev/null
"$bin/corvane-sim" make-dial "$here/corpus/fuzz_quillet_dial/grey_dial" --background 16x8 --sampling grey \
    --thumbnail 8 --resources 0 >/dev/null
"$bin/fuzz_seed_writer" "$here/corpus" "$work/tz4101.up" "$work/tz4106.up"
