#!/usr/bin/env bash
# trasken's serial port, handler and results file (without the window) recording
# from the real firmware on the simulated board in real time at its full rate, for
# BENCH_WINE_SECONDS (30 unless set): natively, then the Windows build under Wine.
# Figures: frames lost by the board's own count and as set-number gaps, CPU per frame.
set -uo pipefail
ROOT="@CMAKE_SOURCE_DIR@"
BUILD="@CMAKE_BINARY_DIR@"
WIN_OUT="@DRAVELIN_WIN_OUT@"
SECONDS_REC=${BENCH_WINE_SECONDS:-30}
RUN="$ROOT/tests/host/record_at_rate.sh"
SIM="$BUILD/bin/melvorn-sim" IMAGE="$BUILD/firmware/melvorn.bin"
echo "bench_wine_realtime: $SECONDS_REC s at the simulated board's full rate, natively and under Wine"
failed=0
"$RUN" native "$BUILD/tests/host/record_at_rate" "$SIM" "$IMAGE" "$SECONDS_REC" || failed=1
if [ -f "$WIN_OUT/record_at_rate.exe" ]; then
  "$RUN" wine "$WIN_OUT/record_at_rate.exe" "$SIM" "$IMAGE" "$SECONDS_REC" "$BUILD/bench/wine-prefix"
  rc=$?
  [ $rc -eq 77 ] && echo "wine: skipped (Wine is not installed)"
  [ $rc -ne 0 ] && [ $rc -ne 77 ] && failed=1
else
  echo "wine: skipped (no Windows build: record_at_rate.exe)"
fi
exit $failed
