#!/bin/bash
# Runs every test program under Wine with one persistent wineserver, in the Chinese
# code page 936 (as on the factory machines) and a fixed time zone.
# Extra arguments go to ctest (for example -R utils).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

export LANG=${KORVEL_TEST_LANG:-zh_CN.UTF-8}
export LC_ALL=$LANG
export TZ=${KORVEL_TEST_TZ:-Asia/Shanghai}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# One server for the whole run, so each test process starts quickly.
korvel_wineserver_start >"$KORVEL_BUILD/wineserver.log" 2>&1
trap korvel_wineserver_stop EXIT
# warm the prefix once (first start after a locale change rewrites the registry)
wine cmd /c exit >/dev/null 2>&1 || true

cd "$KORVEL_BUILD"
ctest --output-on-failure -j"$(nproc)" "$@"
