# Shared settings of the build and test scripts (sourced, not run).
KORVEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KORVEL_BUILD=${KORVEL_BUILD:-$KORVEL_ROOT/build}
KORVEL_CACHE=${KORVEL_CACHE:-${HOME:-/root}/.cache/korvelfactorytool}
# one folder per toolchain, so a compiler change never mixes objects
KORVEL_DEPS_SRC=$KORVEL_CACHE/deps-src
KORVEL_DEPS_PREFIX=$KORVEL_CACHE/deps-i686-posix
# The project's own Wine prefix, always: an inherited WINEPREFIX (the user's ~/.wine, another
# checkout's) is never used, so no script here starts, uses or stops a server of theirs.
KORVEL_WINEPREFIX=$KORVEL_BUILD/wineprefix
export WINEPREFIX=$KORVEL_WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export KORVEL_ROOT KORVEL_BUILD KORVEL_CACHE KORVEL_DEPS_SRC KORVEL_DEPS_PREFIX KORVEL_WINEPREFIX

# A persistent wineserver for a script's run, and its stop. Both name the prefix themselves,
# so the stop reaches our server even if WINEPREFIX was changed after this file was read.
# Every script that starts one stops it on exit:
#   korvel_wineserver_start; trap korvel_wineserver_stop EXIT
korvel_wineserver_start() {
  WINEPREFIX=$KORVEL_WINEPREFIX wineserver -p "$@" || true
}
korvel_wineserver_stop() {
  WINEPREFIX=$KORVEL_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
}
