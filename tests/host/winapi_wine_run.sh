#!/bin/sh
# Runs the Windows build's portable tests under Wine; exit 77 (skipped) without Wine.
exe=$1
prefix=$2
if ! command -v wine >/dev/null 2>&1; then
  echo "wine is not installed: Windows tests skipped"
  exit 77
fi
if [ ! -f "$exe" ]; then
  echo "missing $exe (the Windows cross-build did not produce it)" >&2
  exit 1
fi
mkdir -p "$prefix" || exit 1
prefix=$(cd "$prefix" && pwd) || exit 1
# The prefix the Wine tests share, no Mono or Gecko installers, no Wine
# chatter; no X display, nor Wine's X driver: these tests open no window.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winex11.drv="
unset DISPLAY
wine "$exe"
rc=$?
# Nothing of Wine's is left running in the prefix for the next test.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
exit $rc
