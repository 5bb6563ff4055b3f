#!/usr/bin/env bash
# ./run as its users meet it: every bad argument gives one line and status 2;
# ./run and the benchmark scripts parse; the benchmarks' runner fails on a
# benchmark that fails or a target not met, and its closing table gives every
# figure row one verdict.
#
#   run_test.sh SOURCE_DIR
set -uo pipefail
SRC=${1:?usage: run_test.sh SOURCE_DIR}
DIR=$(mktemp -d "${TMPDIR:-/tmp}/dravelin-run-test.XXXXXX")
trap 'rm -rf "$DIR"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Bad arguments and settings: nothing is built or installed, one line on
# stderr, status 2.
while IFS='|' read -r setting args says; do
  # shellcheck disable=SC2086
  env -u DEMO_SECONDS -u DEMO_FRAMES $setting "$SRC/run" $args >"$DIR/out" 2>"$DIR/err"
  status=$?
  [ $status -eq 2 ] || fail "$setting ./run $args: status $status, not 2"
  [ -s "$DIR/out" ] && fail "$setting ./run $args: wrote to stdout: $(cat "$DIR/out")"
  [ "$(wc -l <"$DIR/err")" -eq 1 ] || fail "$setting ./run $args: not one line: $(cat "$DIR/err")"
  grep -q -- "$says" "$DIR/err" || fail "$setting ./run $args: '$says' not said: $(cat "$DIR/err")"
done <<'CASES'
||a command is needed
|foo|unknown command 'foo'
|demo x|unknown argument 'x' for demo
|demo-linux y|unknown argument 'y' for demo-linux
|bench z|unknown argument 'z' for bench
|build z|unknown argument 'z' for build
|test z|unknown argument 'z' for test
|setup z|unknown argument 'z' for setup
DEMO_SECONDS=x|demo|DEMO_SECONDS must be a whole number above 0, not 'x'
DEMO_SECONDS=0|demo|DEMO_SECONDS must be a whole number above 0, not '0'
DEMO_FRAMES=-5|demo-linux|DEMO_FRAMES must be a whole number above 0, not '-5'
CASES
"$SRC/run" help >"$DIR/out" 2>&1 || fail "./run help: status $?"
grep -q '^usage: ./run ' "$DIR/out" || fail "./run help: no usage: $(cat "$DIR/out")"

# ./run and every benchmark script parse (the scripts a build configures
# run only in ./run bench).
for script in "$SRC/run" "$SRC"/bench/*.sh; do
  bash -n "$script" 2>"$DIR/err" || fail "$script does not parse: $(cat "$DIR/err")"
done

# The benchmarks' runner on benchmarks of our own: each case a set of outputs,
# the status expected and what the table or the messages must say.
bench() {  # NAME STATUS OUTPUT: a benchmark that prints OUTPUT and exits STATUS
  printf '#!/bin/sh\ncat <<"OUT"\n%s\nOUT\nexit %s\n' "$3" "$2" >"$BENCHES/$1"
  chmod +x "$BENCHES/$1"
}
runner_case() {  # WHAT STATUS PATTERN...: the runner's status and the lines it must print
  local what=$1 want=$2; shift 2
  "$SRC/bench/run_benchmarks.sh" "$BENCHES" "$DIR/results" >"$DIR/out" 2>&1
  local status=$? before=$failures
  [ $status -eq "$want" ] || fail "$what: status $status, not $want"
  local p
  for p in "$@"; do grep -qF -- "$p" "$DIR/out" || fail "$what: '$p' not said"; done
  # One verdict a row: every figure row ends in the runner's verdict or in the
  # benchmark's own, never in both, never in none.
  [ ! -f "$DIR/results/table.txt" ] || awk 'substr($0, 21, 3) == "   " {
    n = gsub(/-> /, "&") + ($0 ~ /[ :](met|not met|NOT MET)$/ && $0 !~ /->/)
    if (n != 1) { print "  " $0; bad = 1 }
  } END { exit bad }' "$DIR/results/table.txt" || fail "$what: a row without exactly one verdict (above)"
  [ $failures -eq "$before" ] || sed 's/^/  | /' "$DIR/out"
}

BENCHES="$DIR/all-met"; mkdir -p "$BENCHES"
bench bench_rates 0 'rates, one run
  bulk IN: 1087936 bytes/s; target >= 421534 (the firmware at full rate)
  ours / baseline :     7.62x   target >= 2x   met
  baseline, bare blocking read(2): 431699 frames/s
  ISR_SSC worst, ENDRX to its end          1129   cycles (15.5 % of the budget)'
bench bench_losses 0 'wine: 65860 data frames in 10.0 s of recording
  frames lost, the board'"'"'s count            0   target 0
  frames lost, set-number gaps                0   (a lower bound: a loss of 11 frames leaves no gap)
  CPU per frame      52.0 us (no target)
  recorded over            10.0 s of real time'
printf 'not a benchmark\n' >"$BENCHES/bench_rates.bin"
runner_case "every target met" 0 \
  "bench_rates            bulk IN: 1087936 bytes/s; target >= 421534 (the firmware at full rate)   -> met" \
  "frames lost, the board's count            0   target 0   -> met" \
  "set-number gaps                0   (a lower bound: a loss of 11 frames leaves no gap)   -> a lower bound" \
  "read(2): 431699 frames/s   -> a baseline: no target of its own" \
  "CPU per frame      52.0 us (no target)   -> a figure: no target" \
  "(15.5 % of the budget)   -> met (within the budget)" \
  "10.0 s of real time   -> a figure: no target"

BENCHES="$DIR/not-met"; mkdir -p "$BENCHES"
bench bench_speed 0 'simulated seconds per wall-clock second (target >= 3.0x)
  idle main loop                24513.41x  ok
    engine alone, every pass       11.78x  (109.6 MIPS)  target 20x BELOW TARGET'
bench bench_losses 0 'native: 65000 data frames in 10.0 s
  frames lost, the board'"'"'s count          812   target 0'
runner_case "targets not met" 1 \
  "idle main loop                24513.41x  ok   -> met" \
  "target 20x BELOW TARGET   -> NOT MET" \
  "frames lost, the board's count          812   target 0   -> NOT MET" \
  "run: targets not met: 2 row(s) above say NOT MET"

BENCHES="$DIR/failed"; mkdir -p "$BENCHES"
bench bench_ok 0 'one figure
  rate: 6586 frames/s; target >= 6500'
bench bench_broken 3 'bench_broken: the image was not built'
runner_case "a benchmark that fails" 1 "run: bench_broken FAILED" "run: bench: FAILED" "target >= 6500   -> met"

BENCHES="$DIR/none"; mkdir -p "$BENCHES"
runner_case "no benchmarks" 1 "no benchmarks built"

[ $failures -eq 0 ] && echo "run_test: all cases passed"
[ $failures -eq 0 ]
