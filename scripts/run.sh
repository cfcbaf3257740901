#!/bin/bash
# The tool with simulated devices: installs what is missing, builds, and runs
# KorvelFactoryTool.exe in a Wine prefix of its own (build/run/wineprefix) beside the
# stand-in libraries and the simulated USB world, with simulated serial devices on seeded
# COM ports, a demo package, an SN list and the RAM loader and burner images.
#   bash scripts/run.sh [--devices N] [--headless] [--no-build] [--run-dir DIR]
# With a display ($DISPLAY) the tool opens for the operator. Without one (or with
# --headless) it runs under a virtual display and burns every device on the USB page and
# then on the serial page through the real window, prints a summary per device and leaves
# screenshots, the run log and the flash images in build/run/out/ (DIR/out/).
# While it runs: bash scripts/simctl.sh usb|serial plug|unplug N
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
devices=16
headless=0
build=1
run_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --devices) devices=$2; shift 2 ;;
    --headless) headless=1; shift ;;
    --no-build) build=0; shift ;;
    --run-dir) run_dir=$2; shift 2 ;;
    *) echo "usage: bash scripts/run.sh [--devices 1-16] [--headless] [--no-build] [--run-dir DIR]" >&2; exit 2 ;;
  esac
done
[ -n "${DISPLAY:-}" ] || headless=1

if [ "$build" = 1 ]; then
  bash "$here/setup.sh"
  bash "$here/build.sh"
fi

. "$here/env.sh"
. "$here/guiprefix.sh"
RUN=${run_dir:-$KORVEL_BUILD/run}
mkdir -p "$RUN"
RUN=$(cd "$RUN" && pwd)
TOOL=$RUN/tool
OUT=$RUN/out
# a prefix of its own, so a run never meets the tests' ports, drivers or settings
export WINEPREFIX=$RUN/wineprefix
export LANG=${KORVEL_RUN_LANG:-zh_CN.UTF-8}
export LC_ALL=$LANG
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$TOOL" "$OUT"

run_server_stop() { WINEPREFIX=$RUN/wineprefix wineserver -k >/dev/null 2>&1 || true; WINEPREFIX=$RUN/wineprefix wineserver -w >/dev/null 2>&1 || true; }
cleanup() { run_server_stop; stop_xvfb; }
trap cleanup EXIT
# a killed run (a hang guard) still stops its server, its programs and its display
trap "exit 143" TERM INT HUP

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run: creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null || true
  WINEPREFIX=$RUN/wineprefix wineserver -w || true
fi

# The tool's folder as on a factory PC, with the test-only stand-ins beside the executable
# in place of libusbK and the maker's helper library.
bin=$KORVEL_BUILD/bin
cp "$bin/KorvelFactoryTool.exe" "$TOOL/"
for dll in libusbK_x86.dll libusbK.dll kvl_helper.dll usbworld.dll; do cp "$bin/$dll" "$TOOL/"; done

if [ "$headless" = 1 ]; then
  unset DISPLAY
  start_xvfb || { echo "run: no virtual display could be started (Xvfb)" >&2; exit 1; }
fi
gui_prefix_settings
WINEPREFIX=$RUN/wineprefix wineserver -p >/dev/null 2>&1 || true
# services started by the first process inherit its output: give them a file (wine-facts)
wine cmd /c exit >"$RUN/wine-start.log" 2>&1 </dev/null || true
# On the operator's desktop the window manager frames and moves the window; the virtual
# display has none, and Wine must not wait for one.
managed=Y
[ "$headless" = 1 ] && managed=N
for v in Managed Decorated; do
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$v" /d "$managed" /f >>"$RUN/wine-start.log" 2>&1 </dev/null || true
done

# the driver (build/bin/simrun.exe) starts the native serial simulator beside it, which
# maps the COM names into this prefix
args=(--tool "$(winepath -w "$TOOL/KorvelFactoryTool.exe")" --devices "$devices" --out "$(winepath -w "$OUT")")
[ "$headless" = 1 ] && args+=(--drive)

echo "run: tool folder $TOOL (its working folder)"
status=0
# in the background and waited for, so a signal reaches the trap at once
( cd "$TOOL" && exec wine "$bin/simrun.exe" "${args[@]}" ) 2>"$RUN/simrun.log" &
wait $! || status=$?

if [ "$headless" = 1 ]; then
  for f in "$OUT"/*.bmp; do [ -f "$f" ] && convert "$f" "${f%.bmp}.png" && rm -f "$f"; done
  echo "run: screenshots, run log and flash images in $OUT"
fi
exit $status
