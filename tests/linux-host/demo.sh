#!/usr/bin/env bash
# The second demo: Linux's own USB stack enumerates the simulated board. A QEMU guest
# (Debian's kernel, busybox) reaches melvorn-sim through usbredir, binds cdc-acm to the
# real firmware and reads /dev/ttyACM0: the test reply and DEMO_FRAMES data frames
# (two simulated seconds unless set). Shown: the kernel's log of the enumeration, the
# guest's results and the first frames it read, the simulator's lockstep summary.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
OUT="$ROOT/build/demo-linux"
FRAMES=${DEMO_FRAMES:-13173}  # two simulated seconds at the simulated board's 6,586.47 a second
for f in build/bin/melvorn-sim build/firmware/melvorn.bin build/tests/linux-host/acm_probe; do
  [ -e "$f" ] || { echo "demo-linux: missing $f (did the build fail?)" >&2; exit 1; }
done
echo "demo-linux: booting the guest (the kernel package is fetched once into build/linux-host)"
rc=0
tests/linux-host/run_guest.sh --sim build/bin/melvorn-sim --image build/firmware/melvorn.bin \
  --cache build/linux-host --probe build/tests/linux-host/acm_probe --out "$OUT" \
  --scenario demo --frames "$FRAMES" || rc=$?
if [ $rc -eq 77 ]; then
  echo "demo-linux: skipped: $(cat "$OUT/skipped")"
  exit 0
fi
[ $rc -eq 0 ] || { echo "demo-linux: the guest run failed (see $OUT)" >&2; exit 1; }
echo
echo "== The guest's kernel log: the board on Linux's USB stack"
sed -n 's/^@@K //p' "$OUT/console.log" | grep -E 'usb 1-1|cdc_acm [0-9]' || true
echo
echo "== What the guest read from /dev/ttyACM0"
sed -n 's/^@@ //p' "$OUT/console.log" | grep -E '^(WAIT|REPLY|STREAM|FRAME)' || true
echo
echo "== melvorn-sim"
grep -E 'usbredir: (device|1 byte|.*lockstep)' "$OUT/sim.log" || true
echo
sed 's/^/demo-linux: /' "$OUT/times"
echo "demo-linux: outputs in $OUT (console.log, sim.log, usb.log)"
