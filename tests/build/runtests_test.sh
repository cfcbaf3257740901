#!/bin/bash
# The test run's phase forgives exactly one thing: a program that passed every test (its
# result file says so) and then died at exit by a signal or a Wine crash report; it runs
# once more and is named. Any other failure fails the phase without a second run.
# Stand-in test programs (shell scripts in a scratch ctest project) play each case.
# Arguments: the project's root.
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

# standin MODE: writes the result file a gtest program would, counts its runs, and ends as
# MODE says. "...-once" modes die only on their first run.
cat >"$work/standin.sh" <<'SH'
#!/bin/bash
mode=$1 name=$2 results=$3 runs=$4
echo run >>"$runs/$name"
n=$(wc -l <"$runs/$name")
result() {  # failures
  cat >"$results/$name.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="$1" disabled="0" errors="0" time="0.1" name="AllTests">
  <testsuite name="T" tests="3" failures="$1" disabled="0" skipped="0" errors="0" time="0.1">
  </testsuite>
</testsuites>
XML
}
case $mode in
  pass) result 0 ;;
  fail) echo "[  FAILED  ] T.Case"; result 1; exit 1 ;;
  exit-segv-once) result 0; [ "$n" -gt 1 ] || kill -SEGV $$ ;;
  exit-segv-always) result 0; kill -SEGV $$ ;;
  exit-abort-once) result 0; [ "$n" -gt 1 ] || kill -ABRT $$ ;;
  exit-wine-crash-once)
    result 0
    if [ "$n" -eq 1 ]; then
      echo "wine: Unhandled page fault on read access to 00000000 at address 7BC3A1B2 (thread 0030), starting debugger..." >&2
      exit 5
    fi ;;
  fail-then-wine-crash)
    result 1
    echo "wine: Unhandled page fault on read access to 00000000 at address 7BC3A1B2 (thread 0030), starting debugger..." >&2
    exit 5 ;;
  exit-code-after-pass) result 0; exit 1 ;;
  # dies before gtest writes its file; the file there is an earlier run's
  crash-mid-run) kill -SEGV $$ ;;
  killed-after-pass) result 0; kill -KILL $$ ;;
esac
exit 0
SH

modes=(pass fail exit-segv-once exit-segv-always exit-abort-once exit-wine-crash-once
       fail-then-wine-crash exit-code-after-pass crash-mid-run killed-after-pass)
mkdir -p "$work/src" "$work/build/results" "$work/runs"
{
  echo "cmake_minimum_required(VERSION 3.16)"
  echo "project(standins NONE)"
  echo "enable_testing()"
  for m in "${modes[@]}"; do
    echo "add_test(NAME $m COMMAND bash $work/standin.sh $m $m $work/build/results $work/runs)"
  done
} >"$work/src/CMakeLists.txt"
if ! (cd "$work/build" && cmake "$work/src" >"$work/cmake.log" 2>&1); then
  echo "FAILED to configure the stand-in project:"; cat "$work/cmake.log"; exit 1
fi

. "$root/scripts/testphase.sh"

# case: label, expected phase result (pass/fail), the tests "mode=runs ...", texts the
# messages must hold ("|" between them), texts they must not hold.
run_case() {
  local label=$1 want=$2 spec=$3 must=$4 mustnot=${5:-}
  local names=() counts=() item
  for item in $spec; do names+=("${item%=*}"); counts+=("${item#*=}"); done
  rm -f "$work/runs"/*
  # what an earlier run of every program left behind: it must vouch for nothing
  for item in "${names[@]}"; do
    printf '<testsuites tests="3" failures="0" disabled="0" errors="0">\n</testsuites>\n' \
      >"$work/build/results/$item.xml"
  done
  local regex rc
  regex="^($(IFS='|'; echo "${names[*]}"))\$"
  (cd "$work/build" && korvel_test_phase "$work/build/results" -R "$regex") >"$work/out.log" 2>"$work/err.log"
  rc=$?
  local problems=() i got text
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then problems+=("the phase failed"); fi
  if [ "$want" = fail ] && [ $rc -eq 0 ]; then problems+=("the phase passed"); fi
  for i in "${!names[@]}"; do
    got=$(cat "$work/runs/${names[$i]}" 2>/dev/null | wc -l)
    [ "$got" -eq "${counts[$i]}" ] || problems+=("${names[$i]} ran $got times, not ${counts[$i]}")
  done
  IFS='|' read -ra texts <<<"$must"
  for text in "${texts[@]}"; do
    grep -qF -- "$text" "$work/err.log" || problems+=("no message holds \"$text\"")
  done
  if [ -n "$mustnot" ]; then
    IFS='|' read -ra texts <<<"$mustnot"
    for text in "${texts[@]}"; do
      grep -qF -- "$text" "$work/err.log" && problems+=("a message holds \"$text\"")
    done
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $label: ${problems[*]}"
    sed 's/^/    messages: /' "$work/err.log"
  fi
}

run_case "all pass" pass "pass=1" "" "WARNING"
run_case "a failed test" fail "fail=1 pass=1" "FAILED: fail (Failed)" "once more"
run_case "death by SIGSEGV after every test passed" pass "exit-segv-once=2 pass=1" \
  "exit-segv-once passed all its tests and then died at exit (signal: SEGFAULT)|passed only on a second run, after dying at exit: exit-segv-once"
run_case "death by SIGABRT after every test passed" pass "exit-abort-once=2" \
  "exit-abort-once passed all its tests and then died at exit (signal: Subprocess aborted)"
run_case "Wine crash report after every test passed" pass "exit-wine-crash-once=2" \
  "exit-wine-crash-once passed all its tests and then died at exit (wine: Unhandled page fault"
run_case "the same death on the second run" fail "exit-segv-always=2" \
  "FAILED on the second run too: exit-segv-always"
run_case "a crash before the result file" fail "crash-mid-run=1" "FAILED: crash-mid-run (SEGFAULT)" "once more"
run_case "a Wine crash report after a failed test" fail "fail-then-wine-crash=1" \
  "FAILED: fail-then-wine-crash (Failed)" "once more"
run_case "an exit code after every test passed" fail "exit-code-after-pass=1" \
  "FAILED: exit-code-after-pass (Failed)" "once more"
run_case "killed from outside after every test passed" fail "killed-after-pass=1" \
  "FAILED: killed-after-pass (Subprocess killed)" "once more"
run_case "a death at exit beside a failed test" fail "exit-segv-once=1 fail=1" \
  "FAILED: fail (Failed)|not run again: exit-segv-once" "running once more"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
