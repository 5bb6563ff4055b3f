#!/usr/bin/env bash
# dravelin-view's window under Xvfb following a results file that another process
# writes, checked from what it shows: DRAVELIN_VIEW_DUMP makes the window write the
# range it shows (lines, each channel's drawn minimum and maximum, markers, its
# status line) after every redraw. Markers set with the keys are shown again when
# the window is reopened; a new "Spojit" (the file emptied and rewritten) starts
# the view again; the export key writes BDF+; a file that is not a results file gives
# one message, no crash.
# Usage: view_window_test.sh DRAVELIN_VIEW OUT_DIR (exit 77: no Xvfb/xdotool).
set -euo pipefail
VIEW=$1
OUT=$2
for t in Xvfb xdotool import awk; do command -v "$t" >/dev/null || { echo "skip: $t missing"; exit 77; }; done
rm -rf "$OUT"
mkdir -p "$OUT"
cd "$OUT"

PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f dump.txt ] && sed 's/^/  dump: /' dump.txt >&2; exit 1; }
# wait_for SECONDS WHAT COMMAND...: a condition polled with a bounded time-out.
wait_for() {
  local limit=$1 what=$2; shift 2
  local t=0
  until "$@"; do
    sleep 0.05
    t=$((t + 1))
    [ $t -lt $((limit * 20)) ] || fail "timed out after ${limit}s waiting for $what"
  done
}
dump() { sed -n "s/^$1 //p" dump.txt 2>/dev/null | head -n 1; }
dump_is() { [ "$(dump "$1")" = "$2" ]; }
dump_has() { grep -qF -- "$1" dump.txt 2>/dev/null; }

# The command line: one line and a non-zero status for bad input.
for args in "--rate x" "--geometry 10x10" "--mains 55" "--band 100-1" "--bogus" "--export out.txt Vysledky.txt" "--export out.bdf missing.txt" "a b"; do
  set +e
  # shellcheck disable=SC2086
  "$VIEW" $args >cli.out 2>cli.err
  rc=$?
  set -e
  [ $rc -ne 0 ] || fail "'dravelin-view $args' exited 0"
  [ "$(wc -l <cli.err)" -eq 1 ] || fail "'dravelin-view $args' printed $(wc -l <cli.err) lines: $(cat cli.err)"
done

Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>xvfb.display >xvfb.log 2>&1 &
PIDS+=($!)
wait_for 10 "Xvfb" grep -qs . xvfb.display
export DISPLAY=":$(head -n 1 xvfb.display)"

# Result lines as trasken writes them: channel 1 swings +-1 V, channel c (2..8) holds
# c x 0.5 - 2.5 V; set numbers in the 11-frame cycle.
lines() {  # FIRST COUNT
  awk -v first="$1" -v n="$2" 'BEGIN {
    for (i = first; i < first + n; i++) {
      printf "%d  %s", i % 22 + 1, (i % 2 ? "1.00000" : "-1.00000")
      for (c = 2; c <= 8; c++) printf "  %.5f", c * 0.5 - 2.5
      printf "\r\n"
    }
  }'
}
header() { printf '"Tue Mar 04 %s 2008\r\n" LC\r\n' "${1:-09:05:03}"; }

start_view() {
  rm -f dump.txt
  DRAVELIN_VIEW_DUMP="$OUT/dump.txt" "$VIEW" "$@" >view.log 2>&1 &
  VIEW_PID=$!
  PIDS+=($VIEW_PID)
  wait_for 15 "the window's first dump" test -f dump.txt
  WID=$(xdotool search --sync --name "^dravelin-view" | head -1)
}
stop_view() {
  kill "$VIEW_PID"
  wait "$VIEW_PID" 2>/dev/null || true
}

# 1. Started before trasken has made the file: it waits for it.
start_view Vysledky.txt
wait_for 5 "the waiting message" dump_has "waiting for the file to appear"

# 2. Another process writes the file in pieces (a line cut between pieces), as trasken's
# buffer does, over about two seconds; the view follows the newest line.
TOTAL=40000
{ header; lines 0 $TOTAL; } >all.txt
(
  pieces=$((($(stat -c %s all.txt) + 65535) / 65536))
  : >Vysledky.txt
  for ((k = 0; k < pieces; k++)); do
    dd if=all.txt bs=65536 skip=$k count=1 status=none >>Vysledky.txt
    sleep 0.05  # the writer's pace, not a wait
  done
) &
WRITER=$!
PIDS+=($WRITER)
wait_for 10 "the first lines shown" sh -c '[ "$(sed -n "s/^lines //p" dump.txt)" -gt 0 ] 2>/dev/null'
# While the file grows, what is shown ends at the newest line indexed. Both figures
# come from one dump: the window writes a new one after every redraw.
snapshot=$(cat dump.txt)
mid_lines=$(sed -n 's/^lines //p' <<<"$snapshot" | head -n 1)
mid_last=$(sed -n 's/^last //p' <<<"$snapshot" | head -n 1)
[ "$mid_last" = "$mid_lines" ] || fail "following, the view ends at line $mid_last of $mid_lines"
wait "$WRITER"
wait_for 10 "all $TOTAL lines shown" dump_is lines $TOTAL
dump_is last $TOTAL || fail "the view does not end at the newest line"
dump_is follow 1 || fail "not following"
# What is drawn: channel 1's swing, the other channels' levels.
dump_is "channel 1" "-1.00000 1.00000" || fail "channel 1 drawn as $(dump 'channel 1')"
for c in 2 5 8; do
  v=$(awk -v c=$c 'BEGIN { printf "%.5f", c * 0.5 - 2.5 }')
  dump_is "channel $c" "$v $v" || fail "channel $c drawn as $(dump "channel $c"), not $v"
done
import -window "$WID" view_window.png 2>/dev/null || true

# 3. Markers 3 and 7 at the newest line on screen; kept when the window is reopened.
xdotool key --window "$WID" 3
xdotool key --window "$WID" 7
wait_for 5 "two markers in the markers file" sh -c '[ "$(wc -l <Vysledky.markers.txt)" -eq 2 ] 2>/dev/null'
last_file_line=$((TOTAL + 2))
grep -q "^$last_file_line  2008-03-04 09:05:06.040  3$" Vysledky.markers.txt || fail "marker 3: $(cat Vysledky.markers.txt)"
wait_for 5 "the markers shown" dump_has "marker $last_file_line 7"
# Export from the key: BDF+ beside the file, in the background, its outcome in the status line.
xdotool key --window "$WID" e
wait_for 30 "the export's outcome" dump_has "wrote Vysledky.bdf: $TOTAL lines"
dump_has "2 annotations" || fail "the export's annotations: $(dump status)"
[ "$(head -c 8 Vysledky.bdf | od -An -tx1 | tr -d ' ')" = "ff42494f53454d49" ] || fail "Vysledky.bdf is not BDF"
stop_view
start_view Vysledky.txt
wait_for 10 "the markers shown again" dump_has "marker $last_file_line 3"
dump_has "marker $last_file_line 7" || fail "marker 7 not shown after reopening"

# 4. A zoom out to the whole file and the spectrum: still the newest data.
xdotool key --window "$WID" a
wait_for 5 "the whole file shown" dump_is first 0
xdotool key --window "$WID" s
wait_for 5 "the spectrum" dump_is spectrum 1
xdotool key --window "$WID" s End

# 5. A new "Spojit": the file emptied and written again; the view starts again.
gen=$(dump generation)
: >Vysledky.txt
{ header 09:15:00; lines 0 500; } >>Vysledky.txt
wait_for 10 "the new recording" sh -c "[ \"\$(sed -n 's/^generation //p' dump.txt)\" -gt $gen ] && grep -qx 'lines 500' dump.txt"
dump_is last 500 || fail "the new recording is not shown to its end"
dump_has "marker " && fail "the old recording's markers are shown on the new one"
stop_view

# 6. The notch and the band-pass at the frequencies given on the command line.
start_view --mains 60 --band 0.5-40 Vysledky.txt
xdotool key --window "$WID" n b
wait_for 5 "the filters in the status line" dump_has "[notch 60 Hz] [band 0.5-40 Hz]"
stop_view

# 7. Not a results file: one message in the window, the window stays.
printf 'just some text\nand more\n' >other.txt
start_view other.txt
wait_for 5 "the message" dump_has "not a results file"
kill -0 "$VIEW_PID" || fail "the window ended on a file that is not a results file"
stop_view
echo "view window: ok"
