#!/usr/bin/env bash
# The main job: the real firmware on the simulated board, presented as COM1, and
# trasken recording from it. With a display the window is yours to drive; without
# one the same session runs under Xvfb, driven by real clicks, and is reported.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
OUT="$ROOT/build/demo"
SIM="$ROOT/build/bin/melvorn-sim"
TRASKEN="$ROOT/build/bin/trasken"
IMAGE="$ROOT/build/firmware/melvorn.bin"
REPORT="$ROOT/build/bin/demo-report"
VIEW="$ROOT/build/bin/dravelin-view"
SECONDS_RUN=${DEMO_SECONDS:-5}

say() { printf 'demo: %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }
[ $# -eq 0 ] || { printf 'demo: unknown argument %s (the demo takes none; DEMO_HEADLESS=1 and DEMO_SECONDS=N change it)\n' "'$1'" >&2; exit 2; }
case "$SECONDS_RUN" in
  '' | *[!0-9]* | 0) die "DEMO_SECONDS must be a whole number of seconds above 0, not '$SECONDS_RUN'" ;;
esac
for f in "$SIM" "$TRASKEN" "$IMAGE" "$REPORT" "$VIEW"; do [ -e "$f" ] || die "missing $f (did the build fail?)"; done

HEADLESS=${DEMO_HEADLESS:-}
[ -n "${DISPLAY:-}" ] || HEADLESS=1
if [ -z "$HEADLESS" ] && ! xdpyinfo >/dev/null 2>&1; then
  die "cannot open the display DISPLAY=$DISPLAY; run DEMO_HEADLESS=1 ./run demo to run the session under Xvfb instead"
fi

mkdir -p "$OUT"
# The last recording is kept, named after the time it was written.
if [ -f "$OUT/Vysledky.txt" ]; then
  kept="$OUT/Vysledky-$(date -r "$OUT/Vysledky.txt" +%Y%m%d-%H%M%S).txt"
  mv "$OUT/Vysledky.txt" "$kept"
  say "the previous Vysledky.txt is kept as $kept"
fi
rm -rf "$OUT/ports"
rm -f "$OUT"/{sim.log,console.txt,log.txt,trasken.err,xvfb.display,xvfb.log,window.png,plot.png,view.png,view.log}
mkdir -p "$OUT/ports"
export TRASKEN_PORTS="$OUT/ports"

PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT TERM

# wait_for SECONDS WHAT COMMAND...: poll a condition with a bounded time-out.
wait_for() {
  local limit=$1 what=$2; shift 2
  local t=0
  until "$@"; do
    sleep 0.1
    t=$((t + 1))
    [ $t -lt $((limit * 10)) ] || die "timed out waiting for $what"
  done
}

say "starting the simulated board (firmware $(basename "$IMAGE"), bus power on) as COM1"
"$SIM" --image "$IMAGE" --port COM1 --vbus on --speed realtime --console "$OUT/console.txt" \
  >"$OUT/sim.log" 2>&1 &
PIDS+=($!)
SIM_PID=$!
wait_for 30 "the board to enumerate as COM1" test -e "$OUT/ports/COM1"
say "COM1 is up: $(readlink "$OUT/ports/COM1")"

# The viewer beside trasken (right of its form's place), on the file trasken writes: it waits
# for the file and follows it. Its time at the simulated board's rate (an 18.432 MHz crystal).
start_viewer() {
  (cd "$OUT" && exec "$VIEW" --rate 1752000/133 --geometry 1100x700+530+0 Vysledky.txt >"$OUT/view.log" 2>&1) &
  PIDS+=($!)
}

if [ -z "$HEADLESS" ]; then
  say "opening dravelin-view on Vysledky.txt: the eight channels as trasken records them"
  start_viewer
  say "opening the window: pick COM1 in the list, then Spojit, Start, Stop, Test, Odpojit; close it to finish"
  (cd "$OUT" && TRASKEN_LOG_ECHO=1 "$TRASKEN" | tee "$OUT/log.txt")
else
  command -v Xvfb >/dev/null || die "no display and no Xvfb (./run setup installs it)"
  command -v xdotool >/dev/null || die "xdotool missing (./run setup installs it)"
  # Xvfb picks a free display itself and writes its number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1640x760x24 -nolisten tcp 3>"$OUT/xvfb.display" >"$OUT/xvfb.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 "Xvfb" grep -q . "$OUT/xvfb.display"
  export DISPLAY=":$(head -n 1 "$OUT/xvfb.display")"
  say "no display: running the session under Xvfb $DISPLAY, driven by clicks"
  (cd "$OUT" && TRASKEN_LOG_ECHO=1 exec "$TRASKEN" >"$OUT/log.txt" 2>"$OUT/trasken.err") &
  PIDS+=($!)
  TR_PID=$!
  wait_for 15 "the window \"Dravelin\"" sh -c 'xdotool search --name "^Dravelin$" >/dev/null 2>&1'
  WID=$(xdotool search --name "^Dravelin$" | head -1)
  # A click on a control of the form, where the form's own layout table has it.
  click() {
    local at
    at=$("$REPORT" --centre "$1") || die "no control $1 in the form's layout"
    # shellcheck disable=SC2086
    xdotool mousemove --window "$WID" $at click 1
    sleep 0.3
  }
  log_has() { grep -qF "$1" "$OUT/log.txt"; }

  say "choose COM1 in the port list"
  click Porty
  sleep 0.5
  xdotool key Down Return
  sleep 0.3
  say "Spojit (connect)"
  click Button1
  wait_for 10 "\"Spojeno !\" in the log" log_has "Spojeno !"
  say "dravelin-view beside it, following Vysledky.txt"
  start_viewer
  wait_for 15 "the viewer's window" sh -c 'xdotool search --name "^dravelin-view" >/dev/null 2>&1'
  VWID=$(xdotool search --name "^dravelin-view" | head -1)
  say "Start"
  click Start
  for ((s = 1; s <= SECONDS_RUN; s++)); do
    sleep 1
    say "  recording... ${s}s, $(($(wc -l <"$OUT/Vysledky.txt" 2>/dev/null || echo 2) - 2)) result lines so far"
  done
  # A tenth of a second on screen, so that the sines show as sines.
  xdotool key --window "$VWID" plus plus plus plus
  sleep 0.5
  import -window "$VWID" "$OUT/view.png" 2>/dev/null || true
  say "the viewer's screenshot: $OUT/view.png"
  say "Stop"
  click Stop
  sleep 0.5
  say "Test"
  click Button2
  sleep 1
  say "Odpojit (disconnect)"
  click Button3
  wait_for 10 "\"Odpojeno !\" in the log" log_has "Odpojeno !"
  sleep 0.3
  import -window "$WID" "$OUT/window.png" 2>/dev/null || import -window root "$OUT/window.png"
  say "screenshot: $OUT/window.png"
  xdotool windowclose "$WID" 2>/dev/null || kill "$TR_PID" 2>/dev/null || true
  wait "$TR_PID" 2>/dev/null || true
fi

# The board's side of the session first: its summary counts the data frames it
# could not send because trasken did not take them, the figure of frames lost.
kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
summary=$(tail -n 1 "$OUT/sim.log")
board_lost=0
case "$summary" in
  *"data frames the board could not send"*) board_lost=$(printf '%s\n' "$summary" | sed -n 's/.*; \([0-9]*\) data frames the board could not send.*/\1/p') ;;
  "melvorn-sim: "*) ;;
  *) board_lost="" ;;  # no summary: the count is not known
esac
starts=$(grep -c '^Přenos dat zahájen' "$OUT/log.txt" 2>/dev/null || true)

echo
if [ -f "$OUT/Vysledky.txt" ]; then
  say "what was recorded:"
else
  say "nothing was recorded (\"Spojit\" creates Vysledky.txt, \"Start\" fills it)"
fi
"$REPORT" --rate simulated ${board_lost:+--board-lost "$board_lost"} --starts "${starts:-0}" \
  "$OUT/Vysledky.txt" "$OUT/plot.png" || true
[ -f "$OUT/plot.png" ] && say "plot of the eight channels: $OUT/plot.png"
echo
say "the log:"
sed 's/^/  /' "$OUT/log.txt"
[ -f "$OUT/Vysledky.txt" ] && say "the results file: $OUT/Vysledky.txt ($(du -h "$OUT/Vysledky.txt" | cut -f1))"
say "the simulator: ${summary#melvorn-sim: }"
say "the simulator's log: $OUT/sim.log"
