#!/bin/bash
# Plugs or unplugs a simulated device while scripts/run.sh runs:
#   bash scripts/simctl.sh usb|serial plug|unplug N     (N from 1)
# (KORVEL_RUN_DIR names the run's folder when run.sh got --run-dir)
# USB commands are read by the simulated USB world inside the tool, serial ones by the
# run's driver, which also seeds or drops the port and sends the port broadcast.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
kind=${1:-}; what=${2:-}; n=${3:-}
case "$kind/$what" in usb/plug|usb/unplug|serial/plug|serial/unplug) ;; *)
  echo "usage: bash scripts/simctl.sh usb|serial plug|unplug N" >&2; exit 2 ;;
esac
[[ "$n" =~ ^[0-9]+$ ]] || { echo "simctl: N must be a number" >&2; exit 2; }
control=${KORVEL_RUN_DIR:-$KORVEL_BUILD/run}/tool/control
[ -d "$control" ] || { echo "simctl: no run in progress ($control)" >&2; exit 1; }
name="$kind-$(date +%s%N)"
# written under another name first, so the reader never sees half a file
printf '%s %s\r\n' "$what" "$n" >"$control/$name.tmp"
mv "$control/$name.tmp" "$control/$name.cmd"
for _ in $(seq 1 50); do
  [ -f "$control/$name.done" ] && { rm -f "$control/$name.done"; echo "simctl: $kind $what $n done"; exit 0; }
  sleep 0.1
done
echo "simctl: $kind $what $n queued (the USB world starts reading when a USB burn starts)"
