#!/bin/sh
# Simulated USB devices presented as real USB mass-storage devices on the
# guest's dummy_hcd, driven by corvane-cli through the kernel's usb-storage,
# sd and sg drivers (SG_IO), without the simulator's socket.
#   usb.sh BIN SOURCE
. "$(dirname "$0")/common.sh"

# The block device of the gadget on controller dummy_udc.N: the host side of
# that controller is the platform device dummy_hcd.N.
disk_of() { ls /sys/devices/platform/dummy_hcd."$1"/usb*/*-1/*/host*/target*/*/block 2>/dev/null | head -n 1; }
scsi_of() { ls -d /sys/devices/platform/dummy_hcd."$1"/usb*/*-1/*/host*/target*/*:*:*:* 2>/dev/null | head -n 1; }
attached() { [ -n "$(disk_of "$1")" ] && [ -n "$(ls "$(scsi_of "$1")/scsi_generic" 2>/dev/null)" ]; }
gone() { [ -z "$(disk_of "$1")" ]; }
devnum_of() { cat /sys/devices/platform/dummy_hcd."$1"/usb*/*-1/devnum 2>/dev/null; }
# Unbinds and binds VOLUME (on controller N) again; waits until the new attach is complete.
replug() {
  before=$(devnum_of "$2")
  "$BIN/corvane-sim" replug --dir "$SIM" "$1"
  wait_for sh -c "[ -n \"\$(cat /sys/devices/platform/dummy_hcd.$2/usb*/*-1/devnum 2>/dev/null)\" ] && [ \"\$(cat /sys/devices/platform/dummy_hcd.$2/usb*/*-1/devnum 2>/dev/null)\" != $before ]" &&
    wait_for attached "$2"
}
flash() { echo "$SIM/usb/sim$1.flash"; }

step "two devices as USB gadgets"
start_sim --gadget --usb 2 --chip tz4101 --flash-kb 256 || { fail "the simulator did not start"; finish; exit 1; }
check "both attached with sd and sg nodes" wait_for attached 0
check "the second too" wait_for attached 1
a=$(disk_of 0)
b=$(disk_of 1)
log "sim1 is $a, sim2 is $b; max_hw_sectors_kb $(cat /sys/block/$a/queue/max_hw_sectors_kb)"
"$BIN/corvane-sim" make-image "$WORK/a.up" --chip tz4101 --flash-kb 256 --seed 1 >/dev/null
"$BIN/corvane-sim" make-image "$WORK/c.up" --chip tz4106 --flash-kb 256 --seed 2 >/dev/null

step "devices"
cli devices --wait 1 >"$WORK/devices.txt" 2>"$WORK/devices.err"
cat "$WORK/devices.txt"
check "devices lists $a" grep -q "$a.*tz4101" "$WORK/devices.txt"
check "devices lists $b" grep -q "$b.*tz4101" "$WORK/devices.txt"

step "burn two at once"
cli burn --image "$WORK/a.up" --device "$a" --device "$b" >"$WORK/burn.txt" 2>"$WORK/burn.err"
check "burn of $a and $b" [ $? = 0 ]
cat "$WORK/burn.txt"
check "sim1 burned" [ "$(tr -d '\377' <"$(flash 1)" | wc -c)" -gt 1000 ]

step "read back"
cli read --device "$a" -o "$WORK/a-back.up" >/dev/null 2>"$WORK/read.err"
check "read back of $a" [ $? = 0 ]
check "what was read back is the device's flash" read_back_is "$WORK/a-back.up" "$(flash 1)"
check "both devices hold the same burn" cmp -s "$(flash 1)" "$(flash 2)"

step "erase"
cli erase --device "$b" >/dev/null 2>"$WORK/erase.err"
check "erase of $b" [ $? = 0 ]
check "sim2 erased" all_erased "$(flash 2)"

step "a transfer longer than the queue takes"
scsi=$(scsi_of 0)
echo 8 >"$scsi/max_sectors"
log "max_hw_sectors_kb of $a now $(cat /sys/block/$a/queue/max_hw_sectors_kb)"
cli read --device "$a" -o "$WORK/a-split.up" >/dev/null 2>"$WORK/split.err"
check "read back in 4 KB pieces" [ $? = 0 ]
check "the same bytes" read_back_is "$WORK/a-split.up" "$(flash 1)"
cli burn --image "$WORK/a.up" --device "$a" >/dev/null 2>"$WORK/burn-split.err"
check "burn in 4 KB pieces" [ $? = 0 ]
echo 240 >"$scsi/max_sectors"

step "hot plug: a tz4106 device"
volume=$("$BIN/corvane-sim" plug --dir "$SIM" --chip tz4106 --flash-kb 256)
check "plugged $volume" wait_for attached 2
c=$(disk_of 2)
cli burn --image "$WORK/c.up" --device "$c" >/dev/null 2>"$WORK/burn-c.err"
check "burn of the tz4106 $c" [ $? = 0 ]
cli read --device "$c" -o "$WORK/c-back.up" >/dev/null 2>&1
check "its read back" read_back_is "$WORK/c-back.up" "$(flash 3)"

step "unbound and bound again"
# Nothing holds the node: the device comes back under the same names.
scsi_before=$(readlink -f "$(scsi_of 0)")
sg_before=$(ls "$(scsi_of 0)/scsi_generic")
check "replugged" replug sim1 0
log "before: $scsi_before $sg_before; after: $(readlink -f "$(scsi_of 0)") $(ls "$(scsi_of 0)/scsi_generic")"
check "it came back at the same sysfs folder" [ "$scsi_before" = "$(readlink -f "$(scsi_of 0)")" ]
check "and the same generic node" [ "$sg_before" = "$(ls "$(scsi_of 0)/scsi_generic")" ]
# The back end holds the node across a re-attach between two of its scans.
mkfifo "$WORK/probe.in"
"$BIN/hil_reattach_probe" "$a" <"$WORK/probe.in" >"$WORK/probe.txt" 2>&1 &
probe=$!
exec 3>"$WORK/probe.in"
wait_for grep -q '^ready' "$WORK/probe.txt"
check "replugged again" replug sim1 0
echo go >&3
exec 3>&-
wait $probe
status=$?
cat "$WORK/probe.txt"
check "the back end saw the device leave and come back, and it answers" [ "$status" = 0 ]

step "unplug mid-burn"
"$BIN/corvane-sim" unplug --dir "$SIM" "$volume"
check "unplugged" wait_for gone 2
volume=$("$BIN/corvane-sim" plug --dir "$SIM" --chip tz4101 --unplug-after 40)
"$BIN/corvane-sim" make-image "$WORK/big.up" --chip tz4101 --flash-kb 1024 --seed 4 >/dev/null
check "plugged $volume to leave after 40 commands" wait_for attached 2
d=$(disk_of 2)
timeout 60 "$BIN/corvane-cli" burn --image "$WORK/big.up" --device "$d" >"$WORK/burn-d.txt" 2>"$WORK/burn-d.err"
status=$?
cat "$WORK/burn-d.txt"
check "the burn failed (status 1, not a hang: $status)" [ "$status" = 1 ]
check "the device is gone" wait_for gone 2
check "the others are still there" attached 0

finish
