#!/bin/sh
# A UART fixture presented as real USB serial devices: its burn ports as an
# FT4232H quad UART (serial number TZ0000, one per bank of four slots) that
# the guest's ftdi_sio makes ttyUSB ports of, its control board as a USB ACM
# port. corvane-cli runs a whole factory production through them, with a
# real udevd and the project's udev rules.
#   factory.sh BIN SOURCE
. "$(dirname "$0")/common.sh"
rules=$2/packaging/linux/60-corvane.rules

step "udevd and the fixture on USB"
check "udevd runs" start_udevd "$rules"
start_sim --fixture 4 --fixture-gadget --fixture-chip tz4101 --timing real --http 0 || { fail "the simulator did not start"; finish; exit 1; }
ports() { [ "$(ls /sys/bus/usb-serial/drivers/ftdi_sio 2>/dev/null | grep -c ttyUSB)" = 4 ] && [ -e /dev/ttyACM0 ]; }
check "four ttyUSB ports and the board's ttyACM0" wait_for ports
udev_settle
for port in /sys/bus/usb-serial/devices/ttyUSB*; do
  name=$(basename "$port")
  log "$name: interface $(cat "$port/../bInterfaceNumber"), latency timer $(cat "$port/latency_timer"), $(/run/udev-bin/udevadm info -q property -n "$name" | grep -E '^ID_SERIAL_SHORT=')"
  check "$name: the rules set the latency timer to 1" [ "$(cat "$port/latency_timer")" = 1 ]
done
cli console --list >"$WORK/ports.txt" 2>&1
cat "$WORK/ports.txt"

step "a whole factory run through ftdi_sio"
"$BIN/corvane-sim" make-image "$SIM/run.up" --chip tz4101 --flash-kb 256 --seed 12 >/dev/null
url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$SIM/registry.json" | head -n 1)
log "image at ${url}run.up"
timeout 200 "$BIN/corvane-cli" factory run --image "${url}run.up" --control /dev/ttyACM0 --slots 0,1,2,3 --json \
  >"$WORK/factory.txt" 2>"$WORK/factory.err"
status=$?
tail -n 1 "$WORK/factory.txt"
check "the run passed (status $status)" [ "$status" = 0 ]
passed=$(tail -n 1 "$WORK/factory.txt" | grep -o '"verdict": *"pass"' | wc -l)
check "four slots passed ($passed)" [ "$passed" = 4 ]
for slot in 0 1 2 3; do
  check "slot $slot's own device was burned" [ "$(tr -d '\377' <"$SIM/uart/$slot.flash" | wc -c)" -gt 1000 ]
done
stop_sim

step "two adapters, and a burn port that disappears mid-run"
rm -rf "$SIM" "$CORVANE_HOME"
mkdir -p "$SIM" "$CORVANE_HOME"
start_sim --fixture 8 --fixture-gadget --fixture-chip tz4101 --timing real --http 0 --fixture-fault 6:vanish=30 ||
  { fail "the simulator did not start"; finish; exit 1; }
eight() { [ "$(ls /sys/bus/usb-serial/drivers/ftdi_sio 2>/dev/null | grep -c ttyUSB)" = 8 ] && [ -e /dev/ttyACM0 ]; }
check "eight ttyUSB ports" wait_for eight
udev_settle
"$BIN/corvane-sim" make-image "$SIM/run.up" --chip tz4101 --flash-kb 256 --seed 13 >/dev/null
url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$SIM/registry.json" | head -n 1)
timeout 200 "$BIN/corvane-cli" factory run --image "${url}run.up" --control /dev/ttyACM0 --slots 0,1,2,3,4,5,6,7 --json \
  >"$WORK/vanish.txt" 2>"$WORK/vanish.err"
status=$?
tail -n 1 "$WORK/vanish.txt"
check "the run ended, not passed (status $status)" [ "$status" = 1 ]
passed=$(tail -n 1 "$WORK/vanish.txt" | grep -o '"verdict": *"pass"' | wc -l)
check "the first adapter's four slots passed ($passed)" [ "$passed" = 4 ]
check "the second adapter left the bus" [ "$(ls /sys/bus/usb-serial/drivers/ftdi_sio | grep -c ttyUSB)" = 4 ]

finish
