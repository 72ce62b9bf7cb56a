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
# Offscreen screens of a full-HD monitor and of a small laptop (the window
# starts within the screen it is shown on).
screens=$(mktemp -d)
trap 'rm -rf "$screens"' EXIT
for size in 1920x1080 1366x768; do
  printf '{"screens": [{"name": "%s", "x": 0, "y": 0, "width": %s, "height": %s, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]}\n' \
    "$size" "${size%x*}" "${size#*x}" > "$screens/$size.json"
done
# Leak reports of the sanitizer build are not what this run is for.
QT_QPA_PLATFORM="offscreen:configfile=$screens/1920x1080.json" ASAN_OPTIONS=detect_leaks=0 \
  "$build/bin/corvane-screens" "$root/docs/images"
# The main window as it starts on each screen, in both languages: nothing may
# lie off the screen.
for size in 1920x1080 1366x768; do
  QT_QPA_PLATFORM="offscreen:configfile=$screens/$size.json" ASAN_OPTIONS=detect_leaks=0 \
    "$build/bin/corvane-screens" --fit "$size" "$root/docs/images"
done
