#!/bin/bash
# Runs every test program under Wine with one persistent wineserver, in the Chinese
# code page 936 (as on the factory machines) and a fixed time zone.
# Unit tests run first, without a display; the GUI tests (ctest label "gui") then run one
# at a time under a virtual X display started here and stopped afterwards.
# Extra arguments go to ctest (for example -R utils).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
. "$here/guiprefix.sh"
. "$here/testphase.sh"

export LANG=${KORVEL_TEST_LANG:-zh_CN.UTF-8}
export LC_ALL=$LANG
export TZ=${KORVEL_TEST_TZ:-Asia/Shanghai}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY

start_server() {
  # One server per phase, so each test process starts quickly.
  korvel_wineserver_start >>"$KORVEL_BUILD/wineserver.log" 2>&1
  # warm the prefix once (first start after a locale change rewrites the registry)
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}
stop_server() { korvel_wineserver_stop; WINEPREFIX=$KORVEL_WINEPREFIX wineserver -w >/dev/null 2>&1 || true; }
trap 'stop_server; stop_xvfb' EXIT

# A phase fails at its first failure, with one exception: a program that passed every test
# (its own result file says so) and then died at exit by a signal or an unhandled
# exception is run once more, named loudly (see testphase.sh).
run_phase() { korvel_test_phase "$KORVEL_BUILD/tests/results" "$@"; }

cd "$KORVEL_BUILD"
# The server's log holds this run only: the server takes a simulated COM port's pty as its
# controlling terminal, and each hang-up of one makes it write all its objects there
# (megabytes a time, some thirty times a run).
: >"$KORVEL_BUILD/wineserver.log"
status=0
start_server
run_phase -j"$(nproc)" -LE gui "$@" || status=$?

# Only when the selection holds GUI tests.
# (listed into a variable first: grep -q ending the pipe early would fail it under pipefail)
gui_list=$(ctest -N -L gui "$@" 2>/dev/null || true)
if grep -q 'Test *#' <<<"$gui_list"; then
  gui_prefix_settings
  # the display is chosen per process at start: a server started without it is replaced
  stop_server
  if start_xvfb; then
    start_server
    run_phase -L gui "$@" || status=$?
    # screenshots as PNG beside the BMP files, for people to look at
    for f in "$KORVEL_BUILD"/screenshots/*.bmp; do
      [ -f "$f" ] && convert "$f" "${f%.bmp}.png" 2>/dev/null || true
    done
  else
    echo "runtests: no virtual display could be started (Xvfb)" >&2
    status=1
  fi
fi
exit $status
