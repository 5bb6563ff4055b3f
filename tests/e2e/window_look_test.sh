#!/usr/bin/env bash
# trasken's window as the window manager and the user see it: its class and icon,
# and a warning box centred on the window (here the one for a results file that
# cannot be created: Vysledky.txt is a directory).
# Usage: window_look_test.sh TRASKEN MELVORN-SIM IMAGE
set -euo pipefail
TRASKEN=$1 SIM=$2 IMAGE=$3
for tool in Xvfb xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "window_look_test: $tool missing: skipped"; exit 77; }
done
WORK=$(mktemp -d /tmp/window_look_test.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# Every program's output is kept, and shown when the test fails.
fail() {
  echo "window_look_test: $*" >&2
  local f
  for f in "$WORK"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $(basename "$f" .log) said:" >&2
    cat "$f" >&2
  done
  exit 1
}
# The waits together stay inside ctest's TIMEOUT (180 s): each is cut short by this end.
END=$((SECONDS + 150))
# wait_for SECONDS WHAT COMMAND...: a condition polled with a bounded time-out.
wait_for() {
  local limit=$1 what=$2 t=0; shift 2
  until "$@"; do
    sleep 0.1
    t=$((t + 1))
    [ $t -lt $((limit * 10)) ] && [ $SECONDS -lt $END ] || fail "timed out waiting for $what"
  done
}

# takes_clients SECONDS: a client reaches the X server on $DISPLAY within SECONDS.
takes_clients() {
  local t=0
  until xprop -display "$DISPLAY" -root >/dev/null 2>&1; do
    sleep 0.1
    t=$((t + 1))
    [ $t -lt $(($1 * 10)) ] && [ $SECONDS -lt $END ] || return 1
  done
}
# Xvfb picks a free display itself and names it once it accepts connections.
# -noreset: by default the server starts over each time its last client leaves (an
# xdotool call), and refuses connections meanwhile ("Can't open display"). Should the
# display still take no client, another Xvfb is started, its log kept.
for try in 1 2 3; do
  : >"$WORK/display"
  Xvfb -displayfd 3 -noreset -screen 0 800x600x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  XVFB=$!
  PIDS+=($XVFB)
  wait_for 20 Xvfb grep -q . "$WORK/display"
  export DISPLAY=":$(head -n 1 "$WORK/display")"
  takes_clients 10 && break
  echo "window_look_test: Xvfb's $DISPLAY takes no client (try $try)" >&2
  kill "$XVFB" 2>/dev/null
  wait "$XVFB" 2>/dev/null
  mv "$WORK/xvfb.log" "$WORK/xvfb-try$try.log"
  [ $try -lt 3 ] || fail "no Xvfb took a client in three tries"
done
mkdir "$WORK/ports"
export TRASKEN_PORTS="$WORK/ports"
"$SIM" --image "$IMAGE" --port COM1 --seconds 170 >"$WORK/melvorn-sim.log" 2>&1 &
PIDS+=($!)
wait_for 30 "the board as COM1" test -e "$WORK/ports/COM1"

mkdir "$WORK/Vysledky.txt"
(cd "$WORK" && exec "$TRASKEN") >"$WORK/trasken.log" 2>&1 &
TR=$!
PIDS+=($TR)
wait_for 60 "the window" sh -c 'xdotool search --name "^Dravelin$" >/dev/null 2>&1'
WID=$(xdotool search --name '^Dravelin$' | head -n 1)

xprop -id "$WID" WM_CLASS | grep -q '"trasken", "Trasken"' || fail "WM_CLASS is not trasken: $(xprop -id "$WID" WM_CLASS)"
xprop -id "$WID" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "no 32 x 32 icon on the window"

# geometry ID: "X Y W H" of a window on the screen.
geometry() { xdotool getwindowgeometry --shell "$1" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ { printf "%s ", $2 }'; }
box_shown() { BOX=$(xdotool search --onlyvisible --name '^WinFile$' 2>/dev/null | head -n 1); [ -n "$BOX" ]; }
BOX=
# The port list, COM1, then Spojit; a window just mapped may miss the first clicks.
for attempt in 1 2 3 4 5; do
  xdotool mousemove --window "$WID" 76 26 click 1
  sleep 0.3
  xdotool key --delay 50 Down Return
  xdotool mousemove --window "$WID" 76 68 click 1
  t=0
  until box_shown || [ $t -ge 20 ] || [ $SECONDS -ge $END ]; do sleep 0.1; t=$((t + 1)); done
  [ -n "$BOX" ] && break
done
[ -n "$BOX" ] || fail "no WinFile box after Spojit"
read -r wx wy ww wh <<<"$(geometry "$WID")"
read -r bx by bw bh <<<"$(geometry "$BOX")"
dx=$(( (bx + bw / 2) - (wx + ww / 2) )); dy=$(( (by + bh / 2) - (wy + wh / 2) ))
[ ${dx#-} -le 2 ] && [ ${dy#-} -le 2 ] ||
  fail "the box ($bx,$by ${bw}x$bh) is not centred on the window ($wx,$wy ${ww}x$wh)"
xprop -id "$BOX" WM_CLASS | grep -q '"trasken"' || fail "the box's WM_CLASS is not trasken"

# OK ends the program, as the warning says.
xdotool mousemove --window "$BOX" $((bw / 2)) $((bh - 23)) click 1
wait_for 10 "trasken to end after OK" sh -c "! kill -0 $TR 2>/dev/null"
echo "window_look_test: class, icon and a centred warning box: ok"
