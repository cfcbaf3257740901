#!/bin/bash
# Format checking at compile time: a format that does not fit its arguments, or a string
# object passed where a pointer belongs, must not compile.
# Arguments: the C++ cross compiler, then include folders.
set -uo pipefail
cxx=$1; shift
includes=()
for d in "$@"; do includes+=("-I$d"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

check() {  # want(ok|error) message-pattern body
  local want=$1 pattern=$2 body=$3
  cat >"$work/t.cpp" <<SRC
#include "afxstr.h"
#include "logutil.h"
#include "textutil.h"
#include <string>
void probe(CString s, CString t, std::string n)
{
    (void)s; (void)t; (void)n;
    $body;
}
SRC
  local out rc
  out=$("$cxx" -std=c++17 -fsyntax-only -Werror=format -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN \
        -DNOMINMAX -D_WIN32_WINNT=0x0501 "${includes[@]}" "$work/t.cpp" 2>&1); rc=$?
  local ok=1
  if [ "$want" = ok ] && [ $rc -ne 0 ]; then ok=0; fi
  if [ "$want" = error ] && { [ $rc -eq 0 ] || ! grep -qE -- "$pattern" <<<"$out"; }; then ok=0; fi
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: expected $want for: $body"
    echo "$out" | head -20 | sed 's/^/    /'
  fi
}

check error 'takes numbers, enums and pointers only' 's.Format(L"%s", t)'
check error 'takes numbers, enums and pointers only' 's.AppendFormat(L"%d %S", 1, n)'
check ok '' 's.Format(L"%s %S %d %lld %p", t.GetString(), n.c_str(), 1, 2LL, nullptr)'
check error 'format' 'LogI("tag", 1, "%s", 5)'
check error 'format' 'LogE("tag", 1, "%d")'
check error 'format' 'Printf("%lu", n.c_str())'
check error 'cannot pass objects|non-trivial|format' 'LogD("tag", 1, "%s", n)'
check ok '' 'LogI("tag", 1, "%lld %zu %hhu %s", 1LL, sizeof(int), (unsigned char)1, n.c_str()); Printf("%llu", 1ULL)'

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
