#!/usr/bin/env bash
# The real firmware on the simulated board in real time, and trasken's serial
# port, handler and results file (record_at_rate, without the window) recording
# from it at the device's full rate: natively, or the Windows build under Wine.
#
#   record_at_rate.sh native RECORDER SIM IMAGE SECONDS
#   record_at_rate.sh wine   RECORDER.exe SIM IMAGE SECONDS PREFIX
#
# Prints the figures; exit 1 when the board could not send a frame (its own
# count, from the simulator's summary), nothing was recorded, or the reads took
# the blocks one at a time; 77 when Wine is not installed.
set -uo pipefail
usage() { echo "usage: record_at_rate.sh native|wine RECORDER SIM IMAGE SECONDS [PREFIX]" >&2; exit 2; }
[ $# -ge 5 ] || usage
MODE=$1 RECORDER=$2 SIM=$3 IMAGE=$4 SECONDS_REC=$5 PREFIX=${6:-}
case "$MODE" in native) ;; wine) [ -n "$PREFIX" ] || usage ;; *) usage ;; esac
RECORDER=$(realpath -m "$RECORDER") PREFIX=${PREFIX:+$(realpath -m "$PREFIX")}
for f in "$RECORDER" "$SIM" "$IMAGE"; do [ -e "$f" ] || { echo "record_at_rate: $f was not built" >&2; exit 1; }; done
if [ "$MODE" = wine ] && ! command -v wine >/dev/null; then echo "record_at_rate: Wine is not installed"; exit 77; fi

DIR=$(mktemp -d "${TMPDIR:-/tmp}/dravelin-rate.XXXXXX")
SIM_PID="" SERVER_PID=""
# No Mono or Gecko installers, no Wine chatter, no X driver: nothing here opens a window.
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winex11.drv="
unset DISPLAY
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  if [ -n "$SERVER_PID" ]; then wineserver -k 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; fi
  [ -n "${LINK:-}" ] && rm -f "$LINK"
  rm -rf "$DIR"
}
trap cleanup EXIT

# Waits, at most $1 seconds, until the command after it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.05; done
}

# The board runs at the wall clock and drops a frame whenever its reader has not
# taken the one before in time; on a machine busy with other work a reader or a
# simulator that waits its turn for a few milliseconds loses frames that say
# nothing of the code under test. Where the system allows it, the run's own
# processes go first (as an acquisition host is set up); otherwise they run as they are.
PRIO=()
if nice -n -10 true 2>/dev/null; then PRIO=(nice -n -10); fi

if [ "$MODE" = wine ]; then
  mkdir -p "$PREFIX"
  if [ ! -d "$PREFIX/dosdevices" ]; then wineboot --init >/dev/null 2>&1; wineserver -w; fi
  [ -d "$PREFIX/dosdevices" ] || { echo "record_at_rate: the Wine prefix $PREFIX could not be set up" >&2; exit 1; }
  LINK="$PREFIX/dosdevices/com9" PORT=COM9
  # A server of our own for the run, so that its CPU time can be read.
  "${PRIO[@]}" wineserver -f -p &
  SERVER_PID=$!
else
  mkdir -p "$DIR/ports"
  LINK="$DIR/ports/COM1" PORT=COM1
  export TRASKEN_PORTS="$DIR/ports"
fi
rm -f "$LINK"
"${PRIO[@]}" "$SIM" --image "$IMAGE" --pty-link "$LINK" --speed realtime 2>"$DIR/sim.log" >/dev/null &
SIM_PID=$!
wait_for 30 test -e "$LINK" || { echo "record_at_rate: the board's port did not appear" >&2; cat "$DIR/sim.log" >&2; exit 1; }

ticks() { [ -n "$SERVER_PID" ] && awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat" 2>/dev/null || echo 0; }
server0=$(ticks)
if [ "$MODE" = wine ]; then
  (cd "$DIR" && "${PRIO[@]}" wine "$RECORDER" "$PORT" "$SECONDS_REC") >"$DIR/out" 2>"$DIR/err"
else
  (cd "$DIR" && "${PRIO[@]}" "$RECORDER" "$PORT" "$SECONDS_REC") >"$DIR/out" 2>"$DIR/err"
fi
rc=$?
server1=$(ticks)
kill -TERM "$SIM_PID"; wait "$SIM_PID"; SIM_PID=""
[ $rc -eq 0 ] || { echo "record_at_rate: the recorder failed ($rc):" >&2; cat "$DIR/err" >&2; exit 1; }

read -r _ frames _ wall _ cpu _ reads < <(tr -d '\r' <"$DIR/out")
# The board's own count of the frames it could not send: the summary gives it
# when there were any.
board_lost=$(sed -n 's/.*; \([0-9]*\) data frames the board could not send.*/\1/p' "$DIR/sim.log" | tail -n1)
board_lost=${board_lost:-0}
# Set numbers cycle every 11 frames: a gap shows a loss only modulo 11.
gaps=$(tr -d '\r' <"$DIR/Vysledky.txt" | awk 'NR > 2 && (NR % 2) == 1 {
  k = ($1 + 1) / 2
  if (seen) gaps += (k - prev - 1 + 22) % 11
  prev = k; seen = 1
} END { print gaps + 0 }')
hz=$(getconf CLK_TCK)
awk -v mode="$MODE" -v f="$frames" -v w="$wall" -v c="$cpu" -v st=$((server1 - server0)) -v hz="$hz" \
  -v lost="$board_lost" -v gaps="$gaps" -v reads="${reads:-0}" 'BEGIN {
  server = st / hz
  printf "%s: %d data frames in %.1f s of recording, %.1f a second\n", mode, f, w, f / w
  printf "  frames lost, the board'\''s count     %8d   target 0\n", lost
  printf "  frames lost, set-number gaps         %8d   (a lower bound: a loss of 11 frames leaves no gap)\n", gaps
  # The port takes every whole block waiting in one read. The board sends 6.6
  # frames a millisecond, and the simulator runs it in slices of 10 ms faster
  # than real time, so that they reach the port in bursts: most reads find several.
  per_read = reads > 0 ? f / reads : 0
  printf "  data frames a read               %8.1f   target >= 1.5 (%d reads: the blocks waiting come in one)\n", per_read, reads
  if (mode == "wine")
    printf "  CPU per frame                    %8.1f us (the recorder %.1f us, wineserver %.1f us with its start-up); %.0f %% of one core (no target)\n",
      1e6 * (c + server) / f, 1e6 * c / f, 1e6 * server / f, 100 * (c + server) / w
  else
    printf "  CPU per frame                    %8.1f us; %.1f %% of one core (no target)\n", 1e6 * c / f, 100 * c / w
  exit per_read < 1.5
}' || exit 1
[ "$board_lost" -eq 0 ] && [ "${frames:-0}" -gt 0 ]
