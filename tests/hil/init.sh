#!/bin/sh
# The guest's first process: loads the drivers, mounts this machine's root
# (read-only) and the output folder from the host, and runs the scenario as
# root in a chroot of the host's root on the guest's own kernel.
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

for word in $(cat /proc/cmdline); do
  case "$word" in
    corvane.out=*) out=${word#corvane.out=} ;;
    corvane.run=*) run=${word#corvane.run=} ;;
    corvane.args=*) args=$(echo "${word#corvane.args=}" | tr , ' ') ;;
  esac
done

finish() {
  echo "$1" >/host$out/status 2>/dev/null || echo "$1" >/status
  sync
  poweroff -f
}

# Every controller's device side in the same kernel: dummy_hcd's host side
# is a USB bus of its own, one per controller. usb-storage hands a new disk
# over at once.
while read -r module; do
  case "$module" in
    dummy_hcd.ko) insmod /modules/$module num=4 ;;
    usb-storage.ko) insmod /modules/$module delay_use=0 ;;
    *) insmod /modules/$module ;;
  esac
done </modules/order

# The loopback interface, for the services the scenarios run on 127.0.0.1.
ip link set lo up
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host || finish 125
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /host/dev/pts
mount -t tmpfs tmpfs /host/dev/shm
mount -t tmpfs tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run
mount -t configfs configfs /host/sys/kernel/config
# Debian's kernel package, busybox, kmod and udev, unpacked (udevd for the scenarios).
tools=/run/corvane-hil-tools
mkdir -p /host$tools
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 tools /host$tools || finish 125
mkdir -p /host$out 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out /host$out || finish 125
cut -d' ' -f1 /proc/uptime >/host$out/boot-seconds

if [ "$run" = probe ]; then finish 0; fi
chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp OUT="$out" TOOLS="$tools" \
  /bin/sh "$run" $args >/host$out/scenario.log 2>&1
finish $?
