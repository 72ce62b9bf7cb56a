#!/usr/bin/env bash
# Checks what `make package` made in BUILD_DIR: the Debian package holds the
# installation layout, and the programs run from an unpacked package tree and
# from a folder the self-extracting installer filled.
# Usage: check-package.sh [--make] BUILD_DIR
#   --make  first packs BUILD_DIR with cpack into a temporary folder (the test
#           suite's form: the build tree is left as it was)
set -euo pipefail

usage="usage: check-package.sh [--make] BUILD_DIR"
make_first=0
if [ "${1:-}" = "--make" ]; then
  make_first=1
  shift
fi
build=$(cd "${1:?$usage}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=$build
if [ "$make_first" -eq 1 ]; then
  packages=$work/packages
  (cd "$build" && cpack -B "$packages" > "$work/cpack.log") ||
    { cat "$work/cpack.log" >&2; echo "check-package: cpack failed in $build" >&2; exit 1; }
fi
deb=$(ls "$packages"/corvane_*.deb | head -n1)
installer=$(ls "$packages"/corvane-*-linux-*.sh | head -n1)
failures=0
fail() { echo "check-package: $*" >&2; failures=$((failures + 1)); }

dpkg-deb -c "$deb" | awk '{ if ($6 == "") next; print $6 ($7 == "->" ? " -> " $8 : "") }' | sed 's|^\./|/|' > "$work/files"
expected=(
  /opt/corvane/bin/corvane
  /opt/corvane/bin/corvane-cli
  /opt/corvane/bin/corvane-cli-full
  /opt/corvane/bin/corvane-sim
  /opt/corvane/bin/corvane-service
  /opt/corvane/bin/libquillet.so
  /opt/corvane/bin/Corvix-DEV.ico
  /opt/corvane/bin/ui_develop/ui_main.qm
  /opt/corvane/bin/burn_service/corvane/libDRAVIS.so
  /opt/corvane/bin/burn_service/corvane/libCOM.so
  /opt/corvane/bin/burn_service/corvane/libCOM_4106.so
  /opt/corvane/bin/burn_service/corvane/libquorn.so
  /opt/corvane/bin/burn_service/corvane/libbrindle.so
  /opt/corvane/bin/burn_service/corvane/ram_run_bin/
  "/usr/bin/corvane -> /opt/corvane/bin/corvane"
  "/usr/bin/corvane-cli -> /opt/corvane/bin/corvane-cli"
  "/usr/bin/corvane-sim -> /opt/corvane/bin/corvane-sim"
  "/usr/bin/corvane-service -> /opt/corvane/bin/corvane-service"
  /usr/share/applications/corvane.desktop
  /usr/share/icons/hicolor/scalable/apps/corvane.svg
  /usr/share/metainfo/corvane.metainfo.xml
  /usr/share/man/man1/corvane-cli.1.gz
  /usr/share/man/man1/corvane-sim.1.gz
  /usr/share/bash-completion/completions/corvane-cli
  /usr/share/bash-completion/completions/corvane-sim
  /lib/udev/rules.d/60-corvane.rules
  /usr/share/doc/corvane/copyright
  /usr/share/doc/corvane/README.md
  /usr/share/doc/corvane/docs/update.md
  /etc/corvane/
)
for path in "${expected[@]}"; do
  grep -qxF "$path" "$work/files" || fail "the package lacks $path"
done
# Tests and build tools stay out.
if grep -E '_tests$|corvane-make-icon|corvane-screens' "$work/files"; then
  fail "the package holds test or build programs"
fi
grep -q "release version=\"$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")\"" \
  < <(dpkg-deb --fsys-tarfile "$deb" | tar xO ./usr/share/metainfo/corvane.metainfo.xml) ||
  fail "the AppStream release is not the program version"

# The manual pages are gzip files of the programs' own pages, and the completion
# is bash that registers itself.
dpkg-deb -x "$deb" "$work/deb"
for page in corvane-cli corvane-sim; do
  gzip -dc "$work/deb/usr/share/man/man1/$page.1.gz" 2> /dev/null | grep -q "^\.SH COMMANDS" ||
    fail "$page.1.gz is no gzip manual page with its commands"
done
bash -c 'source "$1" && complete -p corvane-cli' _ "$work/deb/usr/share/bash-completion/completions/corvane-cli" \
  > /dev/null 2>&1 || fail "the corvane-cli completion does not load in bash"

# The programs run from the unpacked tree.
run_programs() {
  local bin=$1
  local home="$work/home-$(basename "$(dirname "$bin")")"
  mkdir -p "$home"
  CORVANE_HOME="$home" "$bin/corvane-sim" make-image "$home/sample.up" > /dev/null ||
    fail "$bin/corvane-sim make-image failed"
  CORVANE_HOME="$home" "$bin/corvane-cli" fingerprint "$home/sample.up" | grep -qE '^[0-9A-F]{8}-[0-9A-F]{8}$' ||
    fail "$bin/corvane-cli fingerprint failed"
  CORVANE_HOME="$home" "$bin/corvane-cli" info "$home/sample.up" > /dev/null ||
    fail "$bin/corvane-cli info (corvane-cli-full) failed"
  CORVANE_HOME="$home" "$bin/corvane-cli" psm list "$home/sample.up" > /dev/null ||
    fail "$bin/corvane-cli psm list (brindle from the engine folder) failed"
  # The WebSocket burn service serves until its client has come and gone: listening is a start.
  { CORVANE_HOME="$home" timeout 3 "$bin/corvane-service" --port 0 2> /dev/null || true; } |
    grep -q '^corvane-service: listening on ws://127.0.0.1:' || fail "$bin/corvane-service did not listen"
  if [ -e "$bin/corvane" ]; then
    # The desktop program keeps running until it is closed: still running after 3 s is a start.
    local status=0
    CORVANE_HOME="$home" QT_QPA_PLATFORM=offscreen timeout 3 "$bin/corvane" > /dev/null 2>&1 || status=$?
    [ "$status" -eq 124 ] || fail "$bin/corvane ended with status $status"
  fi
}
run_programs "$work/deb/opt/corvane/bin"

# The installer fills the folder named in setup.ini beside it, as after an update check.
mkdir -p "$work/upgrade" "$work/installed/bin"
cp "$installer" "$work/upgrade/setup.run"
printf '%s' "$work/installed/bin" > "$work/upgrade/setup.ini"
(cd "$work/upgrade" && ./setup.run > /dev/null) || fail "setup.run failed"
run_programs "$work/installed/bin"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "check-package: $(basename "$deb") and $(basename "$installer") hold the installation and run"
