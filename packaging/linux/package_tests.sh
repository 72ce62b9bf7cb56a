#!/usr/bin/env bash
# The packages of a release build tree, checked as Debian and a user meet them:
#  1. cpack makes them in a temporary folder (the build tree is left as it was);
#  2. the Debian package holds the system installation, its programs and
#     libraries stripped with their debug files (by build id) in the -dbgsym
#     package, libraries 0644;
#  3. lintian (--info --pedantic) reports no error and no warning, each of
#     the package's overrides has its reason above it; appstreamcli and
#     desktop-file-validate pass its metadata;
#  4. the package is installed into a throw-away root (an overlay of this
#     machine's root in a private mount namespace): its postinst replays the
#     udev rules for the devices already plugged in (seen in a made-up /sys);
#     the installed corvane-sim, corvane-cli and corvane-service make an image,
#     burn simulated devices over USB and over a UART fixture (through the
#     WebSocket service) and read one back, as a user without root; corvane
#     opens its window under Xvfb; purging leaves nothing of the package;
#  5. the self-extracting installer fills a folder from which the programs run.
# Usage: package_tests.sh RELEASE_BUILD_DIR
# Exit status 77 (skipped) when there is no release tree or no root.
set -euo pipefail
# (No `grep -q` at the end of a pipe: it stops reading at the first match, and
# the writer's SIGPIPE then fails the pipe under pipefail.)

usage="usage: package_tests.sh RELEASE_BUILD_DIR"
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# ---- inside the private mount namespace (step 4) ------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  work=$2
  deb=$3
  root=$work/root
  fail() { echo "package_tests: $*" >&2; exit 1; }
  in_root() { chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
  as_user() { in_root runuser -u tester -- env HOME=/home/tester "$@"; }

  # Whatever was started in the root ends with this script, pass or fail.
  stop_started() {
    local pid_file
    for pid_file in "$root"/tmp/run/*.pid; do
      [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2> /dev/null || true
    done
  }
  trap stop_started EXIT

  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"

  # A made-up /sys with a burn device, a fixture's FTDI quad UART and a
  # look-alike of each, a running udev (/run/udev) and a udevadm that notes
  # what it is asked: what the maintainer scripts replay.
  make_devices() {
    mount -t tmpfs tmpfs "$root/sys"
    local s=$root/sys
    mkdir -p "$s/bus/scsi/devices" "$s/bus/usb/devices" \
      "$s/devices/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0" \
      "$s/devices/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0" \
      "$s/devices/usb1/1-3" "$s/devices/usb1/1-4"
    printf 'QELVARO \n' > "$s/devices/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/vendor"
    printf 'DEVICE          \n' > "$s/devices/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/model"
    printf 'QELVARO \n' > "$s/devices/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0/vendor"
    printf 'DISK            \n' > "$s/devices/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0/model"
    ln -s ../../../devices/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0 "$s/bus/scsi/devices/0:0:0:0"
    ln -s ../../../devices/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0 "$s/bus/scsi/devices/1:0:0:0"
    printf '0403\n' > "$s/devices/usb1/1-3/idVendor"
    printf '6011\n' > "$s/devices/usb1/1-3/idProduct"
    printf '0403\n' > "$s/devices/usb1/1-4/idVendor"
    printf '6001\n' > "$s/devices/usb1/1-4/idProduct"
    ln -s ../../../devices/usb1/1-3 "$s/bus/usb/devices/1-3"
    ln -s ../../../devices/usb1/1-4 "$s/bus/usb/devices/1-4"
    mkdir -p "$root/run/udev"
    : > "$root/run/udevadm.log"
  }
  expect_replay() {
    local action=$1
    printf '%s\n' "control --reload-rules" \
      "trigger --action=$action --parent-match=/sys/devices/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0" \
      "trigger --action=$action --parent-match=/sys/devices/usb1/1-3" > "$work/udevadm.expected"
    diff -u "$work/udevadm.expected" "$root/run/udevadm.log" >&2 ||
      fail "the maintainer script's udev replay ($action) is not the one expected (above)"
    umount "$root/sys"
  }
  mkdir -p "$root/usr/local/sbin"
  printf '#!/bin/sh\necho "$*" >> /run/udevadm.log\n' > "$root/usr/local/sbin/udevadm"
  chmod 755 "$root/usr/local/sbin/udevadm"

  cp "$deb" "$root/tmp/corvane.deb"
  make_devices
  in_root dpkg -i /tmp/corvane.deb > "$work/dpkg-install.log" 2>&1 ||
    { cat "$work/dpkg-install.log" >&2; fail "dpkg -i failed"; }
  expect_replay add
  rm -f "$root/usr/local/sbin/udevadm"

  # As a user without root, with the data in the user's own folder.
  in_root useradd --create-home tester
  run=/tmp/run
  mkdir -m 0777 "$root$run"
  as_user corvane-sim make-image $run/sample.up --psm-text bt_name=PackageTest > /dev/null ||
    fail "corvane-sim make-image failed"
  as_user sh -c "corvane-sim serve --dir $run/sim --usb 2 --fixture 2 --http 0 > $run/sim.log 2>&1 &
                 echo \$! > $run/sim.pid"
  for _ in $(seq 100); do
    grep -q '^ready' "$root$run/sim.log" 2> /dev/null && break
    sleep 0.1
  done
  grep -q '^ready' "$root$run/sim.log" || { cat "$root$run/sim.log" >&2; fail "corvane-sim serve did not start"; }
  export_sim="CORVANE_SIM=$run/sim"
  as_user env "$export_sim" corvane-cli burn --image $run/sample.up --wait-devices 2 --quiet \
    > "$work/burn.log" 2>&1 || { cat "$work/burn.log" >&2; fail "corvane-cli burn (USB) failed"; }
  as_user env "$export_sim" corvane-cli read 0 -o $run/back.up > "$work/read.log" 2>&1 ||
    { cat "$work/read.log" >&2; fail "corvane-cli read failed"; }
  as_user corvane-cli psm list $run/back.up 2>&1 | grep 'PackageTest' > /dev/null ||
    fail "the image read back does not hold what was burned (bt_name PackageTest)"
  [ -f "$root/home/tester/.local/share/corvane/dev_config.json" ] ||
    fail "the installed programs keep their settings elsewhere than ~/.local/share/corvane"

  # The factory side: corvane-service in factory mode, driven over its WebSocket.
  cp "$root$run/sample.up" "$root$run/sim/sample.up"
  url=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["http"]["url"])' "$root$run/sim/registry.json")
  [ -n "$url" ] || fail "the simulator's registry names no HTTP address"
  as_user sh -c "CORVANE_HOME=$run/line $export_sim corvane-service --port 0 --mode fac \
                   > $run/service.out 2> $run/service.err & echo \$! > $run/service.pid"
  for _ in $(seq 100); do
    grep -q 'listening on' "$root$run/service.out" 2> /dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's|.*listening on ws://127.0.0.1:\([0-9]*\).*|\1|p' "$root$run/service.out")
  [ -n "$port" ] || { cat "$root$run/service.err" >&2; fail "corvane-service did not listen"; }
  as_user env "$export_sim" CORVANE_HOME=$run/client corvane-cli factory run --image "${url}sample.up" \
    --control fixture-board --slots 0,1 --connect "ws://127.0.0.1:$port" --quiet > "$work/factory.log" 2>&1 ||
    { cat "$work/factory.log" "$root$run/service.err" >&2; fail "the factory run through corvane-service failed"; }

  # The desktop program opens its window (a user's X server: Xvfb).
  as_user sh -c "Xvfb -displayfd 3 -nolisten tcp 3> $run/display 2> $run/xvfb.log & echo \$! > $run/xvfb.pid"
  for _ in $(seq 100); do
    [ -s "$root$run/display" ] && break
    sleep 0.1
  done
  display=:$(cat "$root$run/display")
  as_user sh -c "DISPLAY=$display $export_sim corvane > $run/corvane.log 2>&1 & echo \$! > $run/corvane.pid"
  window=
  for _ in $(seq 150); do
    window=$(as_user env DISPLAY="$display" xwininfo -root -tree 2> /dev/null | grep 'Corvane\|固件工具' || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  kill -0 "$(cat "$root$run/corvane.pid")" 2> /dev/null || { cat "$root$run/corvane.log" >&2; fail "corvane ended"; }
  [ -n "$window" ] || { cat "$root$run/corvane.log" >&2; fail "corvane opened no window under Xvfb"; }
  stop_started

  # Root's programs keep their data out of the installed folders too.
  root_data=$(in_root corvane-cli config path | sed -n 's/  data directory.*//p')
  [ "$root_data" = /root/.local/share/corvane ] ||
    fail "corvane-cli run by root keeps its data in $root_data, not in /root/.local/share/corvane"

  # Purge: the postrm replays the rules' removal; nothing of the package stays.
  make_devices
  mkdir -p "$root/usr/local/sbin"
  printf '#!/bin/sh\necho "$*" >> /run/udevadm.log\n' > "$root/usr/local/sbin/udevadm"
  chmod 755 "$root/usr/local/sbin/udevadm"
  sleep 1  # the programs ended
  in_root dpkg --purge corvane > "$work/dpkg-purge.log" 2>&1 ||
    { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge failed"; }
  expect_replay change
  left=$(cd "$work/upper" && find . -path ./home -prune -o -path ./root -prune -o -path ./usr/local -prune -o \
    -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o -path ./var/cache -prune -o -iname '*corvane*' -print)
  [ -z "$left" ] || fail "the purged package left: $left"
  exit 0
fi

build=$(cd "${1:?$usage}" 2> /dev/null && pwd) || {
  echo "package_tests: SKIP: no release build tree at $1 (make test builds it; or make release)"
  exit 77
}
if [ ! -x "$build/bin/corvane-service" ] || [ ! -x "$build/bin/corvane" ]; then
  echo "package_tests: SKIP: $build holds no release build (make test builds it; or make release)"
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "package_tests: $*" >&2; failures=$((failures + 1)); }

# 1. The packages.
packages=$work/packages
(cd "$build" && cpack -B "$packages" > "$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; echo "package_tests: cpack failed in $build" >&2; exit 1; }
# cpack's staging trees are not needed any more (they are most of its disk use).
rm -rf "$packages/_CPack_Packages"
deb=$(ls "$packages"/corvane_*.deb)
ddeb=$(ls "$packages"/corvane-dbgsym_*.ddeb)
installer=$(ls "$packages"/corvane-*-linux-*.sh)

# 2. The layout, stripped files and their debug files.
dpkg-deb -c "$deb" | awk '{ print $1, $6 }' | sed 's| \./| /|' > "$work/files"
expected=(
  /usr/bin/corvane /usr/bin/corvane-cli /usr/bin/corvane-sim /usr/bin/corvane-service
  /usr/lib/corvane/corvane-cli-full /usr/lib/corvane/libquillet.so /usr/lib/corvane/Corvix-DEV.ico
  /usr/lib/corvane/ui_develop/ui_main.qm
  /usr/lib/corvane/burn_service/corvane/libDRAVIS.so /usr/lib/corvane/burn_service/corvane/libCOM.so
  /usr/lib/corvane/burn_service/corvane/libCOM_4106.so /usr/lib/corvane/burn_service/corvane/libquorn.so
  /usr/lib/corvane/burn_service/corvane/libbrindle.so
  /usr/lib/corvane/burn_service/corvane/ram_run_bin/reset_4101.bin
  /usr/share/applications/org.corvane.Corvane.desktop /usr/share/icons/hicolor/scalable/apps/corvane.svg
  /usr/share/metainfo/org.corvane.Corvane.metainfo.xml
  /usr/share/man/man1/corvane.1.gz /usr/share/man/man1/corvane-cli.1.gz
  /usr/share/man/man1/corvane-service.1.gz /usr/share/man/man1/corvane-sim.1.gz
  /usr/share/bash-completion/completions/corvane-cli /usr/share/bash-completion/completions/corvane-sim
  /lib/udev/rules.d/60-corvane.rules
  /usr/share/doc/corvane/copyright /usr/share/doc/corvane/changelog.Debian.gz
  /usr/share/doc/corvane/README.md /usr/share/doc/corvane/docs/update.md
)
for path in "${expected[@]}"; do
  grep -q " $path\$" "$work/files" || fail "the package lacks $path"
done
if grep -E '_tests$|corvane-make-icon|corvane-screens| /opt/| /etc/' "$work/files"; then
  fail "the package holds test or build programs, or files outside the system installation (above)"
fi
grep -E '\.so$' "$work/files" | grep -v '^-rw-r--r-- ' && fail "shared libraries that are not 0644 (above)"

dpkg-deb -x "$deb" "$work/deb"
# The debug files by name and size.
dpkg-deb -c "$ddeb" | awk '$3 > 0 { print $6 }' > "$work/debug-files"
while read -r file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  name=${file#"$work/deb"}
  sections=$(readelf -S -W "$file")
  grep -qE ' \.(symtab|debug_info|comment) ' <<< "$sections" && fail "$name is not stripped (symbols, debug or .comment)"
  id=$(readelf -n "$file" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  debug=./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [ -n "$id" ] && grep -qxF "$debug" "$work/debug-files"; then
    # One at a time: together they take hundreds of megabytes.
    dpkg-deb --fsys-tarfile "$ddeb" | tar -xf - -C "$work" "$debug"
    readelf -S -W "$work/$debug" | grep ' \.debug_info ' > /dev/null || fail "$name's debug file holds no debug information"
    rm -f "$work/$debug"
  else
    fail "$name has no debug file by its build id in $(basename "$ddeb")"
  fi
  dynamic=$(readelf -d "$file")
  grep -qE 'RPATH|RUNPATH' <<< "$dynamic" && fail "$name carries a library search path"
  # Debian's hardening: read-only relocations bound at start, position-independent programs.
  grep -q 'BIND_NOW' <<< "$dynamic" && readelf -lW "$file" | grep GNU_RELRO > /dev/null ||
    fail "$name is not linked with -z relro -z now"
  if [[ $name == /usr/bin/* ]] || [[ $name == */corvane-cli-full ]]; then
    grep -qE 'FLAGS_1.* PIE' <<< "$dynamic" || fail "$name is no position-independent executable"
  fi
done < <(find "$work/deb" -type f)

# 3. Debian's checks.
lintian --info --pedantic --tag-display-limit 0 --fail-on error,warning "$deb" > "$work/lintian.log" 2>&1 ||
  fail "lintian: $(grep -cE '^[EW]:' "$work/lintian.log") errors and warnings"
grep -E '^[EWIPX]:' "$work/lintian.log" || true
echo "package_tests: lintian: $(grep -cE '^E:' "$work/lintian.log") errors, $(grep -cE '^W:' "$work/lintian.log") warnings," \
  "$(grep -cE '^I:' "$work/lintian.log") info, $(grep -cE '^P:' "$work/lintian.log") pedantic," \
  "$(grep -c '^[^#[:space:]]' "$here/lintian-overrides") overrides"
awk '/^#/ { reason = 1; next } /^[^[:space:]]/ { if (!reason) { print; bad = 1 } reason = 0 } END { exit bad }' \
  "$work/deb/usr/share/lintian/overrides/corvane" || fail "lintian overrides without a reason above them (above)"
appstreamcli validate --no-net --explain "$work/deb/usr/share/metainfo/org.corvane.Corvane.metainfo.xml" \
  > "$work/appstream.log" 2>&1 || { cat "$work/appstream.log" >&2; fail "appstreamcli validate failed"; }
grep -q "release version=\"$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")\"" \
  "$work/deb/usr/share/metainfo/org.corvane.Corvane.metainfo.xml" || fail "the AppStream release is not the program version"
desktop-file-validate "$work/deb/usr/share/applications/org.corvane.Corvane.desktop" ||
  fail "desktop-file-validate failed"
for page in corvane corvane-cli corvane-service corvane-sim; do
  gzip -dc "$work/deb/usr/share/man/man1/$page.1.gz" 2> /dev/null | grep '^\.SH DESCRIPTION' > /dev/null ||
    fail "$page.1.gz is no manual page with its description"
done
bash -c 'source "$1" && complete -p corvane-cli' _ "$work/deb/usr/share/bash-completion/completions/corvane-cli" \
  > /dev/null 2>&1 || fail "the corvane-cli completion does not load in bash"

# 5. The installer fills the folder named in setup.ini beside it (a folder installation).
mkdir -p "$work/upgrade" "$work/folder/bin" "$work/folder-home"
cp "$installer" "$work/upgrade/setup.run"
printf '%s' "$work/folder/bin" > "$work/upgrade/setup.ini"
(cd "$work/upgrade" && ./setup.run > /dev/null) || fail "setup.run failed"
[ -d "$work/folder/bin/burn_service/corvane" ] || fail "setup.run laid out no engine folder beside the programs"
export CORVANE_HOME=$work/folder-home
"$work/folder/bin/corvane-sim" make-image "$work/folder-home/sample.up" > /dev/null || fail "corvane-sim make-image failed"
"$work/folder/bin/corvane-cli" info "$work/folder-home/sample.up" > /dev/null || fail "corvane-cli info failed"
"$work/folder/bin/corvane-cli" psm list "$work/folder-home/sample.up" > /dev/null ||
  fail "corvane-cli psm list (brindle from the engine folder) failed"
unset CORVANE_HOME

# 4. Installed into a throw-away root.
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2> /dev/null; then
  [ "$failures" -eq 0 ] || exit 1
  echo "package_tests: SKIP: installing the package into a throw-away root needs root (a private mount namespace)"
  exit 77
fi
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
unshare -m --propagation private bash "$0" --inside "$work" "$deb" || fail "the installed package failed (above)"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "package_tests: $(basename "$deb") passes lintian, appstreamcli and desktop-file-validate, and works installed"
