# One ctest phase of the test run and its single allowed second run (sourced by runtests.sh).
#
#   korvel_test_phase RESULTS_DIR CTEST_ARGS...
#
# Runs ctest in the current build folder. Every failure fails the phase at once, except
# one: a program whose own result file (RESULTS_DIR/<test>.xml, written by gtest after its
# last test) shows that every test passed, and which then died at exit by a signal (ctest:
# "SEGFAULT", "Bus error", "ILLEGAL", "NUMERICAL", "Subprocess aborted", "SIG...") or by
# an unhandled exception that Wine reported ("wine: Unhandled ..." in its output, exit code
# the exception's low byte). Such programs, and only when nothing else failed, run once
# more, named loudly; the second run must pass outright.

# The ctest status of a failed test in the last run's summary, one "name<TAB>status" a line.
korvel_failed_tests() {  # ctest-log
  sed -n '/^The following tests FAILED:/,/^[^[:space:]]/ s/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(.*\))$/\1\t\2/p' "$1"
}

# The output ctest recorded for one test in its last run.
korvel_test_output() {  # name
  awk -v name="$1" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, ": ") + 2) == name { on = 1; next }
    on && /^<end of output>$/ { on = 0 }
    on { print }' Testing/Temporary/LastTest.log 2>/dev/null
}

# True when the program's result file says every one of its tests ran and passed.
korvel_all_passed() {  # result-file
  [ -s "$1" ] || return 1
  local head
  head=$(grep -m1 '<testsuites ' "$1") || return 1
  [[ $head =~ \ tests=\"([0-9]+)\" ]] && [ "${BASH_REMATCH[1]}" -gt 0 ] || return 1
  [[ $head == *' failures="0"'* && $head == *' errors="0"'* ]] || return 1
  # the whole file was written (gtest writes it in one go at the very end)
  grep -q '</testsuites>' "$1"
}

# How a failed test died, when that is a death at exit after all its tests passed; else
# nothing (and false).
korvel_exit_death() {  # results-dir name status
  local results=$1 name=$2 status=$3
  korvel_all_passed "$results/$name.xml" || return 1
  case $status in
    SEGFAULT|"Bus error"|ILLEGAL|NUMERICAL|"Subprocess aborted"|SIG*)
      echo "signal: $status" ;;
    Failed)
      local output
      output=$(korvel_test_output "$name")
      grep -m1 '^wine: Unhandled ' <<<"$output" || return 1 ;;
    *) return 1 ;;
  esac
}

korvel_test_phase() {  # results-dir ctest-args...
  local results=$1; shift
  local log=Testing/Temporary/runtests-phase.log
  mkdir -p "$results" Testing/Temporary
  # a result file left by an earlier run must never vouch for this one
  local name
  for name in $(ctest -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p'); do rm -f "$results/$name.xml"; done
  # --timeout: a hang guard for every test that sets none of its own.
  # -O writes the console output to a file as well (no pipe: Wine's services would hold it).
  ctest --output-on-failure --timeout 600 -O "$log" "$@" && return 0

  local failed status how again=() others=()
  failed=$(korvel_failed_tests "$log")
  if [ -z "$failed" ]; then
    echo "runtests: ctest failed without naming a failed test" >&2
    return 1
  fi
  while IFS=$'\t' read -r name status; do
    if how=$(korvel_exit_death "$results" "$name" "$status"); then
      echo "runtests: WARNING: $name passed all its tests and then died at exit ($how)" >&2
      again+=("$name")
    else
      others+=("$name ($status)")
    fi
  done <<<"$failed"
  if [ ${#others[@]} -gt 0 ]; then
    echo "runtests: FAILED: ${others[*]}" >&2
    [ ${#again[@]} -eq 0 ] || echo "runtests: not run again: ${again[*]}" >&2
    return 1
  fi

  echo "runtests: WARNING: running once more what died at exit: ${again[*]}" >&2
  for name in "${again[@]}"; do rm -f "$results/$name.xml"; done
  if ! ctest --output-on-failure --timeout 600 -O "$log" --rerun-failed; then
    echo "runtests: FAILED on the second run too: ${again[*]}" >&2
    return 1
  fi
  echo "runtests: WARNING: passed only on a second run, after dying at exit: ${again[*]}" >&2
}
