# Shared settings of the build and test scripts (sourced, not run).
KORVEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KORVEL_BUILD=${KORVEL_BUILD:-$KORVEL_ROOT/build}
KORVEL_CACHE=${KORVEL_CACHE:-${HOME:-/root}/.cache/korvelfactorytool}
# one folder per toolchain, so a compiler change never mixes objects
KORVEL_DEPS_SRC=$KORVEL_CACHE/deps-src
KORVEL_DEPS_PREFIX=$KORVEL_CACHE/deps-i686-posix
export WINEPREFIX=${WINEPREFIX:-$KORVEL_BUILD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export KORVEL_ROOT KORVEL_BUILD KORVEL_CACHE KORVEL_DEPS_SRC KORVEL_DEPS_PREFIX
