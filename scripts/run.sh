#!/usr/bin/env bash
# The main job: burn a firmware image into every attached device.
#
# With real devices attached (or CORVANE_SIM naming a running simulator) it
# burns those. Otherwise eight simulated devices stand in: corvane-sim serves
# them from a temporary folder, a sample image with a Bluetooth name is made,
# and every device is calibrated and receives its own address and device id.
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the desktop program opens and
# burns every device as it is attached; the simulator then also offers two
# serial console devices and runs with real device timings, so the burns can
# be watched. Without a display the command-line client burns.
set -euo pipefail

bin_dir=$(cd "${1:?usage: run.sh BIN_DIR [IMAGE]}" && pwd)
image=${2:-}
cli="$bin_dir/corvane-cli"
sim="$bin_dir/corvane-sim"

real_devices() {
    local vendor
    for vendor in /sys/class/scsi_generic/*/device/vendor; do
        [ -r "$vendor" ] && grep -q QELVARO "$vendor" && return 0
    done
    return 1
}

work=$(mktemp -d /tmp/corvane-run-XXXXXX)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

desktop=
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin_dir/corvane" ]; then
    desktop=1
fi

wait_devices=0
if [ -z "${CORVANE_SIM:-}" ] && ! real_devices; then
    echo "No device attached: eight simulated devices stand in (corvane-sim)."
    export CORVANE_SIM="$work/sim"
    export CORVANE_HOME="$work/home"
    mkdir -p "$CORVANE_SIM" "$CORVANE_HOME"
    serve_options=(--usb 8 --chip mixed)
    [ -n "$desktop" ] && serve_options+=(--console 2 --timing real)
    "$sim" serve --dir "$CORVANE_SIM" "${serve_options[@]}" > "$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready' "$work/sim.log" 2>/dev/null && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; exit 1; }
        sleep 0.1
    done
    wait_devices=8
    if [ -z "$image" ]; then
        # The desk holds both chips: each gets a sample image of its own.
        sample_images=1
        for chip in tz4101 tz4106; do
            "$sim" make-image "$work/sample-$chip.up" --chip "$chip" --flash-kb 1024 \
                --psm-text bt_name=Corvane-Demo > /dev/null
        done
        image="$work/sample-tz4101.up"
    fi
    # A data folder of its own, with calibration on: every device gets its
    # own address and device id.
    "$cli" config set rf_check true 2> /dev/null
fi

if [ -n "$desktop" ]; then
    if [ -n "$image" ]; then
        # The image to burn, then burning on attach (set last: a client that
        # starts with auto_download on burns the devices it finds).
        "$cli" config set bron_up_file_url "$(realpath "$image")" 2> /dev/null
        [ -n "$sim_pid" ] && "$cli" config set auto_download true 2> /dev/null
    fi
    echo "Opening the desktop program"
    status=0
    "$bin_dir/corvane" || status=$?
    exit "$status"
fi

if [ -z "$image" ]; then
    echo "usage: make run IMAGE=path/to/image.up (devices are attached)" >&2
    exit 2
fi

# Progress (bars on a terminal) and the reason of a failure come on standard
# error; the burn service's own lines only with --verbose.
if [ -z "${sample_images:-}" ]; then
    echo "Burning $image"
    "$cli" burn --image "$image" --wait-devices "$wait_devices"
    exit
fi

# The simulated desk: every chip's devices get the sample image made for it
# (the command refuses an image made for another chip).
listed=$("$cli" devices --quiet)
status=0
for chip in tz4101 tz4106; do
    devices=()
    while read -r _ volume device_chip; do
        [ "$device_chip" = "$chip" ] && devices+=(--device "$volume")
    done <<< "$listed"
    [ ${#devices[@]} -gt 0 ] || continue
    echo "Burning $work/sample-$chip.up into the $chip devices"
    "$cli" burn --image "$work/sample-$chip.up" "${devices[@]}" || status=$?
done
exit "$status"
