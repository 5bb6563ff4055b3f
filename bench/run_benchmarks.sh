#!/usr/bin/env bash
# Runs every benchmark in BENCH_DIR (each bench_* that is an executable), keeps
# each one's output in OUT_DIR and ends with one table of every figure beside
# its target, each row with a target judged met or not met.
#
#   run_benchmarks.sh BENCH_DIR OUT_DIR
#
# Exit 0 when every benchmark ran and every target was met; 1 when one failed or
# a row says NOT MET; 2 on bad arguments.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: run_benchmarks.sh BENCH_DIR OUT_DIR" >&2; exit 2; }
BENCH_DIR=$1 OUT=$2
[ -d "$BENCH_DIR" ] || { echo "run_benchmarks: no benchmarks built ($BENCH_DIR does not exist)" >&2; exit 1; }
TABLE_AWK="$(dirname "$0")/bench_table.awk"
rm -rf "$OUT"; mkdir -p "$OUT"
found=0 failed=0
for b in "$BENCH_DIR"/bench_*; do
  name=$(basename "$b")
  case "$name" in *.*) continue ;; esac  # images and objects the benchmarks load
  [ -f "$b" ] && [ -x "$b" ] || continue
  found=1
  echo "== $name"
  "$b" 2>&1 | tee "$OUT/$name.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { failed=1; echo "run: $name FAILED" | tee -a "$OUT/$name.txt"; }
done
[ $found -eq 1 ] || { echo "run_benchmarks: no benchmarks built in $BENCH_DIR" >&2; exit 1; }
echo
echo "== Every figure beside its target"
awk -f "$TABLE_AWK" "$OUT"/*.txt | tee "$OUT/table.txt"
# A target not met fails the run as a benchmark that failed does.
not_met=$(grep -c -- '-> NOT MET' "$OUT/table.txt")
if [ "$not_met" -gt 0 ]; then
  echo "run: targets not met: $not_met row(s) above say NOT MET" >&2
  failed=1
fi
[ $failed -eq 0 ] || echo "run: bench: FAILED (the full outputs are in $OUT)" >&2
exit $failed
