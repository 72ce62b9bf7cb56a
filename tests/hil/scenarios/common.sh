# Shared by the scenarios (sourced): BIN is the build's program folder,
# OUT the output folder shared with the host, WORK a scratch folder.
BIN=$1
WORK=$(mktemp -d /tmp/hil.XXXXXX)
SIM=$WORK/sim
export CORVANE_HOME=$WORK/home
mkdir -p "$SIM" "$CORVANE_HOME"
unset CORVANE_SIM
failures=0

log() { echo "hil: $*"; }
fail() { echo "hil: FAILED: $*"; failures=$((failures + 1)); }
check() {  # check WHAT COMMAND...: runs COMMAND, a failure if it fails
  what=$1
  shift
  if "$@"; then log "ok: $what"; else fail "$what"; fi
}
# A scenario's step with its time, for the report.
step_started=0
step() {
  now=$(date +%s%N)
  [ "$step_started" = 0 ] || log "time: $step_name $(( (now - step_started) / 1000000 )) ms"
  step_name=$1
  step_started=$now
  [ -n "$step_name" ] && log "--- $step_name"
}

# Starts the simulator with ARGUMENTS; waits for its ready line.
start_sim() {
  "$BIN/corvane-sim" serve --dir "$SIM" "$@" >"$WORK/serve.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready ' "$WORK/serve.log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$WORK/serve.log"
  return 1
}
stop_sim() { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }

# Waits up to 10 s until COMMAND succeeds.
wait_for() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

cli() { "$BIN/corvane-cli" "$@"; }

# A real udevd, from Debian's udev package beside the kernel ($TOOLS), with
# the package's rules for serial ports and disks and the rules in
# ARGUMENTS (files); udevd's database is what the serial port listing reads.
start_udevd() {
  mkdir -p /run/udev/rules.d /run/udev-bin
  for rules in 50-udev-default 60-serial 60-persistent-storage 80-drivers; do
    cp "$TOOLS/lib/udev/rules.d/$rules.rules" /run/udev/rules.d/
  done
  for rules in "$@"; do cp "$rules" /run/udev/rules.d/; done
  ln -sf "$TOOLS/bin/udevadm" /run/udev-bin/systemd-udevd
  ln -sf "$TOOLS/bin/udevadm" /run/udev-bin/udevadm
  export LD_LIBRARY_PATH="$TOOLS/usr/lib/x86_64-linux-gnu/systemd"
  export SYSTEMD_IGNORE_CHROOT=1
  /run/udev-bin/systemd-udevd --daemon || return 1
  /run/udev-bin/udevadm trigger --action=add
  /run/udev-bin/udevadm settle --timeout=30
}
udev_settle() { /run/udev-bin/udevadm settle --timeout=30; }
# True when FILE holds only erased bytes (0xFF).
all_erased() { [ "$(tr -d '\377' <"$1" | wc -c)" = 0 ]; }
# True when the read-back FILE (a 256-byte header, then the flash) holds FLASH.
read_back_is() { tail -c +257 "$1" | cmp -s - "$2"; }

finish() {
  step ""
  stop_sim
  cp "$WORK"/*.txt "$WORK"/*.err "$WORK"/serve.log "$OUT"/ 2>/dev/null
  [ -d "$SIM/uart" ] && mkdir -p "$OUT/uart" && cp "$SIM"/uart/*.log "$OUT/uart/" 2>/dev/null
  log "$failures failed"
  [ "$failures" = 0 ]
}
