#!/bin/bash
# Package load benchmark: our loadPackage under Wine against Debian's `unzip -o` on the
# same archive and the same disk. Build first (scripts/build.sh) with the same KORVEL_BUILD.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/env.sh"
export LANG=${KORVEL_TEST_LANG:-zh_CN.UTF-8} TZ=${KORVEL_TEST_TZ:-Asia/Shanghai}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
exe=$KORVEL_BUILD/bin/firmware_bench.exe
[ -f "$exe" ] || { echo "run scripts/build.sh first ($exe missing)" >&2; exit 1; }
runs=${1:-5}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvt_bench.XXXXXX")
trap 'korvel_wineserver_stop; rm -rf "$scratch"' EXIT
cd "$scratch"
korvel_wineserver_start >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 || true

out=$(wine "$exe" bench.kvp "$runs")
echo "$out" | grep -v '^load_seconds='
ours=$(echo "$out" | sed -n 's/^load_seconds=//p')

best=
for _ in $(seq "$runs"); do
  rm -rf unz
  start=$(date +%s.%N)
  unzip -o -q bench.kvp -d unz
  end=$(date +%s.%N)
  best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; print b }')
done
printf 'unzip -o: best %.3f s over %d runs\n' "$best" "$runs"
awk -v o="$ours" -v u="$best" 'BEGIN { printf "ratio loadPackage / unzip: %.2f (target at most 1.5)\n", o / u }'
