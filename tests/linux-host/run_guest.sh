#!/usr/bin/env bash
# Boots the Linux guest against the simulated board and runs one scenario:
#   run_guest.sh --sim BIN --image FILE --cache DIR --probe FILE --out DIR
#                [--scenario test|demo|bench] [--frames N] [--hold MS] [--quiet] [--budget S]
# melvorn-sim serves the board's USB port on a Unix socket; QEMU's usb-redir device
# connects to it; the guest's /init loads Linux's USB host drivers and cdc-acm and
# runs acm_probe on /dev/ttyACM0. For the unplug and reset steps the guest prints a mark
# on its console and this script sends melvorn-sim its SIGUSR1 (bus power off, then on)
# or its SIGUSR2 (bus reset).
#
# Leaves in DIR: console.log (the guest's console), sim.log (melvorn-sim's log and
# summary), usb.log (--usb-log), times (wall-clock figures of the run). Exit status 0
# when the guest reached its end, 77 when QEMU cannot start at all (the reason in
# DIR/skipped), 1 otherwise.
set -uo pipefail

sim="" image="" cache="" probe="" out="" scenario=test frames=6579 hold=250 quiet=0 budget=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sim) sim=$2; shift 2 ;;
    --image) image=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --probe) probe=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    --quiet) quiet=1; shift ;;
    --budget) budget=$2; shift 2 ;;
    *) echo "run_guest: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
for v in sim image cache probe out; do
  [ -n "${!v}" ] || { echo "run_guest: --$v is needed" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)
say() { [ "$quiet" = 1 ] || echo "run_guest: $*" >&2; }
# A failure shows what every program said last.
fail() {
  echo "run_guest: $*" >&2
  local f
  for f in sim.log qemu.log console.log; do
    [ -s "$out/$f" ] || continue
    echo "--- the end of $f:" >&2
    tail -n 20 "$out/$f" >&2
  done
  exit 1
}

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/{console.log,sim.log,usb.log,times,skipped,qemu.log,sock}

qemu=$(command -v "${QEMU:-qemu-system-x86_64}" || true)  # QEMU names another binary
if [ -z "$qemu" ] || ! "$qemu" -version >/dev/null 2>&1; then
  echo "qemu-system-x86_64 is not installed or does not run" > "$out/skipped"
  echo "run_guest: SKIPPED: $(cat "$out/skipped")" >&2
  exit 77
fi

"$here/prepare.sh" "$cache" "$probe" || fail "could not prepare the guest"
kernel="$cache/vmlinux" initrd="$cache/initramfs.cpio.gz"
common=(-m 256 -nodefaults -display none -no-reboot -kernel "$kernel" -initrd "$initrd")

now() { date +%s.%N; }
# The waits together end within --budget seconds (inside the caller's time-out; 0: no bound).
end_at=$(awk -v a="$(now)" -v b="$budget" 'BEGIN { printf "%.2f", (b > 0 ? a + b : 1e12) }')
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# KVM only where a probe boot shows it runs this kernel: on some machines /dev/kvm
# opens but the guest never gets going. The verdict is kept beside the kernel.
accel=tcg
verdict="$cache/kvm.verdict"
key="$(cat "$cache/kernel.stamp") $("$qemu" -version | head -n1)"
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  if [ ! -f "$verdict" ] || [ "$(head -n1 "$verdict")" != "$key" ]; then
    say "probing KVM with a boot of at most 15 s"
    rm -f "$out/probe.log"
    if timeout 15 "$qemu" -accel kvm "${common[@]}" -serial "file:$out/probe.log" \
         -append "console=ttyS0 panic=-1 scenario=probe" >/dev/null 2>&1 &&
       grep -q '^@@ BOOTED' "$out/probe.log" 2>/dev/null; then
      printf '%s\nkvm\n' "$key" > "$verdict"
    else
      printf '%s\ntcg\n' "$key" > "$verdict"
    fi
    rm -f "$out/probe.log"
  fi
  accel=$(sed -n 2p "$verdict")
fi
say "accelerator: $accel"

# Does QEMU start at all (machine, xhci, usb-redir)? Without that there is nothing to test.
if ! "$qemu" -device help 2>&1 | grep -q "usb-redir"; then
  echo "this QEMU has no usb-redir device" > "$out/skipped"
  echo "run_guest: SKIPPED: $(cat "$out/skipped")" >&2
  exit 77
fi

sock="$out/sock"
"$sim" --image "$image" --usbredir "$sock" --usbredir-hold "$hold" --usb-log "$out/usb.log" > "$out/sim.log" 2>&1 &
sim_pid=$!
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  if kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
}
trap cleanup EXIT

# Bounded waits on conditions throughout: generous, for a loaded machine.
wait_for() {  # wait_for SECONDS what-to-say command...
  local limit=$1 what=$2 t0
  shift 2
  t0=$(now)
  until "$@"; do
    kill -0 "$sim_pid" 2>/dev/null || fail "melvorn-sim ended while waiting for $what: $(tail -n 3 "$out/sim.log")"
    [ -n "$qemu_pid" ] && ! kill -0 "$qemu_pid" 2>/dev/null && ! "$@" && return 1
    awk -v a="$t0" -v b="$(now)" -v l="$limit" -v e="$end_at" 'BEGIN { exit !(b - a > l || b > e) }' && return 1
    sleep 0.05
  done
}
wait_for 30 "the usbredir socket" test -S "$sock" || fail "melvorn-sim did not open $sock"

t0=$(now)
"$qemu" -accel "$accel" "${common[@]}" -serial "file:$out/console.log" \
  -append "console=ttyS0 panic=-1 scenario=$scenario frames=$frames" \
  -chardev "socket,id=board,path=$sock" -device qemu-xhci -device usb-redir,chardev=board \
  > "$out/qemu.log" 2>&1 &
qemu_pid=$!

marked() { grep -q "^@@ $1" "$out/console.log" 2>/dev/null; }
if ! wait_for 120 "the guest's boot" marked BOOTED; then
  if ! kill -0 "$qemu_pid" 2>/dev/null && ! marked BOOTED; then
    wait "$qemu_pid"; rc=$?
    # QEMU that stopped at once, before any guest output, could not start at all.
    if [ ! -s "$out/console.log" ]; then
      echo "QEMU did not start (exit status $rc): $(tail -n 2 "$out/qemu.log" | tr '\n' ' ')" > "$out/skipped"
      echo "run_guest: SKIPPED: $(cat "$out/skipped")" >&2
      exit 77
    fi
  fi
  fail "the guest did not boot within 120 s (console: $(tail -n 3 "$out/console.log" 2>/dev/null | tr '\n' ' '))"
fi
boot=$(elapsed "$t0")
say "guest booted after $boot s"
wait_for 180 "/dev/ttyACM0 in the guest" marked "WAIT /dev/ttyACM0 present" ||
  fail "the guest did not get /dev/ttyACM0 (console: $(grep '^@@' "$out/console.log" | tail -n 3 | tr '\n' ' '))"
enum=$(elapsed "$t0")
say "guest has /dev/ttyACM0 after $enum s"

if [ "$scenario" = test ]; then
  wait_for 300 "the unplug mark" marked UNPLUG-NOW || fail "the guest did not reach its unplug step"
  kill -USR1 "$sim_pid"
  wait_for 120 "the guest's plug mark" marked PLUG-NOW || fail "the guest did not see the unplug"
  kill -USR1 "$sim_pid"
  wait_for 300 "the reset mark" marked RESET-NOW || fail "the guest did not come back after the replug"
  kill -USR2 "$sim_pid"
fi
wait_for 600 "the guest's end" marked DONE || fail "the guest did not finish (console: $(grep '^@@' "$out/console.log" | tail -n 3 | tr '\n' ' '))"
total=$(elapsed "$t0")
wait_for 60 "QEMU's exit" eval '! kill -0 "$qemu_pid" 2>/dev/null' || kill "$qemu_pid" 2>/dev/null
qemu_pid=""
# The simulator notices the client's end in its own time; its log is complete after that.
wait_for 30 "the simulator to see the guest go" grep -q "usbredir: .*client dropped" "$out/sim.log" ||
  say "melvorn-sim did not report the guest's end"
kill -TERM "$sim_pid"
wait "$sim_pid"
printf 'accelerator %s\nboot_s %s\nttyACM0_s %s\ntotal_s %s\n' "$accel" "$boot" "$enum" "$total" > "$out/times"
say "guest finished after $total s"
exit 0
