# corvane_udev_replay ACTION: every device 60-corvane.rules is for that is
# plugged in now gets one ACTION event, with everything below it, so udev
# applies the rules as installed (add) or as removed (change) without the
# devices being plugged in again: the burn devices (SCSI devices whose inquiry
# reports QELVARO / DEVICE: the sg module load wants "add"; their sg and block
# nodes) and the fixture's FTDI quad UARTs (USB 0403:6011: their usb-serial
# ports, whose latency timer the rules set, and their ttys). Only those
# devices: an "add" replayed for every disk or serial port of the machine
# would reach far more than this package's rules.
# Written into the maintainer scripts when the package is made.
corvane_udev_replay() {
  # No udev running (a chroot, a container being built): nothing to apply.
  [ -d /run/udev ] || return 0
  command -v udevadm > /dev/null 2>&1 || return 0
  udevadm control --reload-rules || true
  for device in /sys/bus/scsi/devices/*; do
    [ -r "$device/vendor" ] && [ -r "$device/model" ] || continue
    [ "$(sed 's/ *$//' "$device/vendor")" = QELVARO ] || continue
    [ "$(sed 's/ *$//' "$device/model")" = DEVICE ] || continue
    udevadm trigger --action="$1" --parent-match="$(readlink -f "$device")" || true
  done
  for device in /sys/bus/usb/devices/*; do
    [ -r "$device/idVendor" ] && [ -r "$device/idProduct" ] || continue
    [ "$(cat "$device/idVendor")" = 0403 ] && [ "$(cat "$device/idProduct")" = 6011 ] || continue
    udevadm trigger --action="$1" --parent-match="$(readlink -f "$device")" || true
  done
}
