#!/bin/bash
# Serial burn benchmark under Wine against the simulated devices. Build first
# (scripts/build.sh) with the same KORVEL_BUILD.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/env.sh"
export LANG=${KORVEL_TEST_LANG:-zh_CN.UTF-8} TZ=${KORVEL_TEST_TZ:-Asia/Shanghai}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
exe=$KORVEL_BUILD/bin/uart_bench.exe
[ -f "$exe" ] || { echo "run scripts/build.sh first ($exe missing)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvt_uartbench.XXXXXX")
trap 'korvel_wineserver_stop; rm -rf "$scratch"' EXIT
cd "$scratch"
korvel_wineserver_start >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
wine "$exe"
