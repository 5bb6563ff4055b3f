#!/usr/bin/env bash
# Data frames through Linux's /dev/ttyACM0 in a QEMU guest: the real firmware on the
# simulated board, served over usbredir with the lockstep at its default bound, for
# BENCH_LINUX_SECONDS simulated seconds (30 unless set). Figures: frames per simulated
# second against the device's rate, frames lost, the lockstep's held time, the guest's
# boot and enumeration times.
set -uo pipefail
ROOT="@CMAKE_SOURCE_DIR@"
BUILD="@CMAKE_BINARY_DIR@"
SECONDS_SIM=${BENCH_LINUX_SECONDS:-30}
# The simulated board's rate (its 18.432 MHz crystal), from the one place that derives it.
RATE=$("$BUILD/bin/demo-report" --simulated-rate) || { echo "bench_linux_host: demo-report was not built"; exit 1; }
FRAMES=$(awk -v s="$SECONDS_SIM" -v r="$RATE" 'BEGIN { printf "%d", s * r }')
OUT="$BUILD/bench/linux-host-run"
"$ROOT/tests/linux-host/run_guest.sh" --quiet --sim "$BUILD/bin/melvorn-sim" --image "$BUILD/firmware/melvorn.bin" \
  --cache "$BUILD/linux-host" --probe "$BUILD/tests/linux-host/acm_probe" --out "$OUT" \
  --scenario bench --frames "$FRAMES"
rc=$?
if [ $rc -eq 77 ]; then echo "bench_linux_host: skipped: $(cat "$OUT/skipped")"; exit 0; fi
[ $rc -eq 0 ] || { echo "bench_linux_host: the guest run failed (see $OUT)"; exit 1; }
line=$(sed -n 's/^@@ \(STREAM .*\)/\1/p' "$OUT/console.log" | tail -n1)
[ -n "$line" ] || { echo "bench_linux_host: no stream result from the guest"; exit 1; }
val() { echo "$line" | sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
frames=$(val frames) skipped=$(val skipped) bad=$(val bad) wall=$(val wall)
stamp() { sed -n "s/^\[\([0-9.]*\) s\] usbredir: 1 byte(s) to endpoint 0x01 \"$1\".*/\1/p" "$OUT/sim.log" | tail -n1; }
t_d=$(stamp D) t_e=$(stamp E)
summary=$(grep -o 'lockstep held simulated time.*' "$OUT/sim.log" | tail -n1)
awk -v f="$frames" -v d="$t_d" -v e="$t_e" -v r="$RATE" -v s="$skipped" -v b="$bad" -v w="$wall" 'BEGIN {
  sim = e - d
  printf "frames through /dev/ttyACM0: %d in %.3f simulated s\n", f, sim
  printf "  frames per simulated second  %10.1f   target: the device'\''s %.2f (the simulated board'\''s rate)\n", f / sim, r
  # Over usbredir the simulator has no count of the frames the board could not send:
  # the loss is the frames the board sent from "D" to "E" at its rate, less those read,
  # known to within 2 frames (where "D" and "E" fall against the capture buffers).
  lost = int(r * sim + 0.5) - f
  if (lost < s) lost = s
  printf "  frames lost, against the rate %9d   target <= 2 (0, within the estimate'\''s 2 frames)\n", lost
  printf "  frames lost, set-number gaps %10d   (a lower bound: the numbers cycle every 11 frames)\n", s
  printf "  frames with bad tags         %10d   target 0\n", b
  printf "stream: %.1f s wall, %.2f simulated s per wall s\n", w, sim / w
}'
echo "lockstep: $summary"
echo "guest: $(tr '\n' ' ' < "$OUT/times")"
