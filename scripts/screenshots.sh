#!/usr/bin/env bash
# Renders the desktop program's pictures in docs/images/ (offscreen, against
# corvane-sim): builds corvane-screens in the dev tree and runs it.
# Usage: scripts/screenshots.sh [BUILD_DIR]   (default build/dev)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
bash "$root/scripts/bootstrap.sh"
[ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset dev > /dev/null)
cmake --build "$build" --target corvane-screens corvane_icon -j 2
mkdir -p "$root/docs/images"
# Leak reports of the sanitizer build are not what this run is for.
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "$build/bin/corvane-screens" "$root/docs/images"
