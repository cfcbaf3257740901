#!/bin/bash
# The XP import check must fail on programs that would not start on Windows XP, and pass on
# a static std::thread program linked the way ours are.
# Arguments: xpcheck.sh, the C and C++ cross compilers, the XP thread runtime folder.
set -uo pipefail
check=$1 cc=$2 cxx=$3 threads=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

cat >"$work/tick.c" <<'SRC'
/* declared by hand: the XP-level headers do not offer it */
__declspec(dllimport) unsigned long long __stdcall GetTickCount64(void);
int main(void) { return (int)(GetTickCount64() & 1); }
SRC
cat >"$work/srw.c" <<'SRC'
typedef struct { void *p; } LOCK;
__declspec(dllimport) void __stdcall InitializeSRWLock(LOCK *);
int main(void) { LOCK l; InitializeSRWLock(&l); return 0; }
SRC
cat >"$work/dwm.c" <<'SRC'
__declspec(dllimport) long __stdcall DwmIsCompositionEnabled(int *);
int main(void) { int on = 0; return (int)DwmIsCompositionEnabled(&on); }
SRC
cat >"$work/plain.c" <<'SRC'
int main(void) { return 0; }
SRC
cat >"$work/threads.cpp" <<'SRC'
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
int main() {
  std::mutex m; std::condition_variable cv; bool done = false;
  std::thread t([&] { std::lock_guard<std::mutex> l(m); done = true; cv.notify_one(); });
  { std::unique_lock<std::mutex> l(m); cv.wait_for(l, std::chrono::seconds(5), [&] { return done; }); }
  t.join();
  return done ? 0 : 1;
}
SRC

static=(-static -static-libgcc -static-libstdc++)
build() {  # name compiler source flags...
  local name=$1 comp=$2 src=$3; shift 3
  if ! "$comp" -O1 "$work/$src" -o "$work/$name.exe" "$@" 2>"$work/$name.log"; then
    echo "FAILED to build the probe $name:"; cat "$work/$name.log"; exit 1
  fi
}
build tick "$cc" tick.c "${static[@]}"
build srw "$cc" srw.c "${static[@]}"
build dwm "$cc" dwm.c "${static[@]}" -ldwmapi
build subsys6 "$cc" plain.c "${static[@]}" -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
build os6 "$cc" plain.c "${static[@]}" -Wl,--major-os-version,6,--minor-os-version,0
build dynamic "$cxx" threads.cpp
build threads "$cxx" threads.cpp "${static[@]}" "-L$threads"
build plain "$cc" plain.c "${static[@]}"

expect() {  # want(pass|fail) message-pattern targets...
  local want=$1 pattern=$2; shift 2
  local out rc
  out=$(bash "$check" "$@" 2>&1); rc=$?
  local ok=1
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then ok=0; fi
  if [ "$want" = fail ] && [ $rc -eq 0 ]; then ok=0; fi
  if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then ok=0; fi
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: expected $want${pattern:+ with /$pattern/} for $*; got exit $rc:"
    echo "$out" | sed 's/^/    /'
  fi
}

# one problem each
expect fail 'tick.exe: imports GetTickCount64 from KERNEL32' "$work/tick.exe"
expect fail 'imports InitializeSRWLock' "$work/srw.exe"
expect fail 'imports dwmapi.dll, which Windows XP does not have' "$work/dwm.exe"
expect fail 'Subsystem version 6.0 is above' "$work/subsys6.exe"
expect fail 'OSystem version 6.0 is above' "$work/os6.exe"
expect fail 'runtime DLL libstdc\+\+' "$work/dynamic.exe"
# the runtime we link against keeps std::thread free of Vista imports
expect pass '' "$work/threads.exe" "$work/plain.exe"
expect fail 'no such file' "$work/missing.exe"

# folders: every PE file below is read, except a Wine prefix's and CMake's probes
mkdir -p "$work/tree/bin" "$work/tree/wineprefix/drive_c" "$work/tree/CMakeFiles/id" "$work/tree/tests/sub"
cp "$work/threads.exe" "$work/tree/bin/"
cp "$work/tick.exe" "$work/tree/wineprefix/drive_c/"
cp "$work/dynamic.exe" "$work/tree/CMakeFiles/id/a.exe"
expect pass '1 PE file' "$work/tree"
cp "$work/srw.exe" "$work/tree/tests/sub/helper.DLL"
expect fail 'helper.DLL: imports InitializeSRWLock' "$work/tree"
mkdir -p "$work/empty"
expect fail 'no PE file' "$work/empty"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
