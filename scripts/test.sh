#!/bin/bash
# The project's test command: installs what is missing, builds, runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/setup.sh"
bash "$here/build.sh"
# every PE file built must load on Windows XP (Wine cannot tell: it has Vista's functions)
bash "$here/xpcheck.sh"
bash "$here/runtests.sh" "$@"
