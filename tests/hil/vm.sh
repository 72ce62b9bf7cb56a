#!/usr/bin/env bash
# Runs one scenario inside a virtual machine with a real Linux kernel: the
# kernel Debian ships (the one linux-image-amd64 depends on), its USB gadget
# and storage drivers, and this machine's own programs and libraries shared
# read-only into the guest, where the scenario runs in a chroot of them.
#
#   vm.sh OUT SCENARIO [ARGUMENT...]
#
# OUT: an empty folder shared writable into the guest at the same path; the
# guest's console goes to OUT/console.log, the scenario's output to
# OUT/scenario.log. SCENARIO is a shell script run as root in the guest with
# its arguments; its exit status is this script's. Exit status 77 (skipped):
# QEMU is not installed or the kernel and tools could not be had.
#
# The kernel, busybox and kmod come from Debian's package registry through
# apt-get download and are kept in $CORVANE_HIL_CACHE (default
# ~/.cache/corvane-hil), with the initramfs made from them. KVM is used when
# a guest boots with it (found out once and remembered there), else QEMU's
# software emulation.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "hil: SKIPPED: $*"; exit 77; }
[ $# -ge 2 ] || { echo "usage: vm.sh OUT SCENARIO [ARGUMENT...]" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
rm -f "$out/status" "$out/boot-seconds" "$out/scenario.log" "$out/console.log"
# What an earlier run's scenario copied out (its outputs and error outputs) must
# not be taken for this run's.
rm -rf "$out"/*.txt "$out"/*.err "$out/serve.log" "$out/uart"
scenario=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
for word in "$out" "$scenario" "$@"; do
  case "$word" in
    *[[:space:],\'\"\\]*) echo "hil: paths and arguments must not hold spaces, commas or quotes" >&2; exit 2 ;;
  esac
done

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 is not installed (scripts/bootstrap.sh installs qemu-system-x86)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || skip "apt-get and dpkg-deb are needed to fetch the kernel"

cache=${CORVANE_HIL_CACHE:-${HOME:-/tmp}/.cache/corvane-hil}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9  # one fetch at a time; the VMs themselves run side by side

# --- The kernel and tools, fetched once -------------------------------------
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
[ -n "$kernel_package" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update)"
root="$cache/$kernel_package"
if [ ! -f "$root/.complete" ]; then
  rm -rf "$root" "$cache/debs"
  mkdir -p "$cache/debs"
  if ! (cd "$cache/debs" && apt-get download -q "$kernel_package" busybox-static kmod udev libsystemd-shared >"$cache/fetch.log" 2>&1); then
    skip "could not download $kernel_package, busybox-static, kmod, udev and libsystemd-shared (see $cache/fetch.log)"
  fi
  mkdir -p "$root"
  for deb in "$cache"/debs/*.deb; do dpkg-deb -x "$deb" "$root" || skip "could not unpack $deb"; done
  rm -rf "$cache/debs"
  version=$(ls "$root/lib/modules")
  ln -sf kmod "$root/bin/depmod"
  "$root/bin/depmod" -b "$root" "$version" || skip "depmod of the kernel $version failed"
  touch "$root/.complete"
fi
version=$(ls "$root/lib/modules")
modules="$root/lib/modules/$version"

# --- The initramfs: busybox, the modules in load order, the init ----------
wanted=(virtio_pci 9pnet_virtio 9p configfs dummy_hcd libcomposite usb_f_fs usb_f_acm
        usb-storage sd_mod sg usbserial ftdi_sio cdc-acm)
declare -A path_of=() deps_of=() loaded=()
while IFS= read -r line; do
  file=${line%%:*}
  name=$(basename "$file" .ko)
  path_of[$name]=$file
  deps_of[$name]=${line#*:}
done <"$modules/modules.dep"
order=()
load() {  # $1: module file name without .ko
  local name=$1 i
  [ -n "${loaded[$name]:-}" ] && return
  loaded[$name]=1
  local deps=(${deps_of[$name]})
  for ((i = ${#deps[@]} - 1; i >= 0; i--)); do load "$(basename "${deps[$i]}" .ko)"; done
  order+=("${path_of[$name]}")
}
for m in "${wanted[@]}"; do
  [ -n "${path_of[$m]:-}" ] || skip "the kernel $version has no module $m"
  load "$m"
done
stamp=$(cat "$here/init.sh" <(printf '%s\n' "${order[@]}") | sha256sum | cut -c1-16)
initrd="$cache/initrd-$version-$stamp.cpio.gz"
if [ ! -f "$initrd" ]; then
  staging=$(mktemp -d "${TMPDIR:-/tmp}/corvane-hil-initrd.XXXXXX")
  mkdir -p "$staging"/{bin,proc,sys,dev,host,modules}
  cp "$root/bin/busybox" "$staging/bin/busybox"
  for tool in sh mount umount mkdir insmod chroot poweroff cat echo sleep ln ip tr cut; do ln -s busybox "$staging/bin/$tool"; done
  for file in "${order[@]}"; do cp "$modules/$file" "$staging/modules/"; basename "$file"; done >"$staging/modules/order"
  cp "$here/init.sh" "$staging/init"
  chmod 755 "$staging/init"
  (cd "$staging" && find . | "$root/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$staging"
fi

# --- KVM when it boots this guest, else software emulation ----------------
boot() {  # $1: accelerator, $2: seconds allowed, then the kernel's scenario words
  local accel=$1 seconds=$2
  shift 2
  local options=(-accel tcg,thread=multi)
  [ "$accel" = kvm ] && options=(-accel kvm -cpu host)
  timeout --kill-after=5 "$seconds" "$qemu" "${options[@]}" -M q35 -smp 2 -m 2048 -nodefaults -no-user-config \
    -display none -no-reboot -serial "file:$out/console.log" -monitor none \
    -kernel "$root/boot/vmlinuz-$version" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1 $*" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=tools,path="$root",security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=tools,mount_tag=tools \
    -fsdev local,id=out,path="$out",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=out,mount_tag=out
}
accel_file="$cache/accel"
if [ ! -f "$accel_file" ]; then
  echo tcg >"$accel_file"
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    rm -f "$out/status"
    if boot kvm 20 corvane.out="$out" corvane.run=probe >/dev/null 2>&1 && [ "$(cat "$out/status" 2>/dev/null)" = 0 ]; then
      echo kvm >"$accel_file"
    fi
  fi
fi
accel=$(cat "$accel_file")
flock -u 9

rm -f "$out/status"
start=$(date +%s%N)
boot "$accel" "${CORVANE_HIL_SECONDS:-360}" corvane.out="$out" corvane.run="$scenario" corvane.args="$(IFS=,; echo "$*")" \
  || true
seconds=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
if [ ! -f "$out/status" ]; then
  echo "hil: the virtual machine ended without the scenario's status ($accel, ${seconds}s); its console:"
  tail -n 40 "$out/console.log" || true
  exit 1
fi
status=$(cat "$out/status")
echo "hil: $(basename "$scenario") $* ended with status $status in ${seconds}s ($accel, kernel $version, boot $(cat "$out/boot-seconds" 2>/dev/null || echo ?)s)"
if [ "$status" != 0 ]; then
  echo "hil: the scenario's output:"
  cat "$out/scenario.log" 2>/dev/null || true
  # What the programs wrote to their error output tells why a step failed.
  for err in "$out"/*.err; do
    [ -s "$err" ] || continue
    echo "hil: --- $(basename "$err") (last 40 lines)"
    tail -n 40 "$err"
  done
fi
exit "$status"
