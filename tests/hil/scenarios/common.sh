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
# True when FILE holds only erased bytes (0xFF).
all_erased() { [ "$(tr -d '\377' <"$1" | wc -c)" = 0 ]; }
# True when the read-back FILE (a 256-byte header, then the flash) holds FLASH.
read_back_is() { tail -c +257 "$1" | cmp -s - "$2"; }

finish() {
  step ""
  stop_sim
  cp "$WORK"/*.txt "$WORK"/*.err "$WORK"/serve.log "$OUT"/ 2>/dev/null
  log "$failures failed"
  [ "$failures" = 0 ]
}
