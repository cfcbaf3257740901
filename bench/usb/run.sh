#!/bin/bash
# Runs the USB burn benchmark under Wine in a scratch folder. Build first (scripts/build.sh)
# with the same KORVEL_BUILD.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/env.sh"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
exe=$KORVEL_BUILD/bin/usb_bench.exe
[ -f "$exe" ] || { echo "run scripts/build.sh first ($exe missing)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvt_usbbench.XXXXXX")
trap 'korvel_wineserver_stop; rm -rf "$scratch"' EXIT
cd "$scratch"
korvel_wineserver_start >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 || true
# the engine's own monitor lines are left out of the figures
wine "$exe" </dev/null 2>&1 | grep -v -e '^Install HotK monitor' -e '^HotK monitor'
