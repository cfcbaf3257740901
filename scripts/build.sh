#!/bin/bash
# Configures (once) and builds everything: the libraries, the tool and the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
# configured every time (it takes a moment), so folders added since are picked up
cmake -S "$KORVEL_ROOT" -B "$KORVEL_BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$KORVEL_ROOT/cmake/mingw-i686.cmake" \
  -DKORVEL_DEPS_PREFIX="$KORVEL_DEPS_PREFIX" >/dev/null
cmake --build "$KORVEL_BUILD" -- -j"$(nproc)" "$@"
