#!/bin/bash
# The scripts that run Wine use the project's own prefix even when the caller's environment
# names another one, and every wineserver they start is stopped when they end, also when
# they fail. wine, wineserver and ctest are replaced by stubs that log how they were called.
# Argument: the project's root.
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

mkdir -p "$work/stubs" "$work/build/bin"
for tool in wine wineserver ctest; do
  cat >"$work/stubs/$tool" <<STUB
#!/bin/bash
echo "$tool WINEPREFIX=\${WINEPREFIX:-} \$*" >>"$work/calls.log"
case "$tool:\$*" in
  wine:*firmware_bench.exe*) echo load_seconds=1 ;;
  ctest:*) exit \${STUB_CTEST_RC:-0} ;;
esac
exit 0
STUB
  chmod +x "$work/stubs/$tool"
done
touch "$work/build/bin/firmware_bench.exe" "$work/build/bin/uart_bench.exe" "$work/build/bin/usb_bench.exe"
own="$work/build/wineprefix"

run_case() {  # label ctest-rc script args...
  local label=$1 rc=$2; shift 2
  : >"$work/calls.log"
  env PATH="$work/stubs:$PATH" WINEPREFIX="$work/foreign" KORVEL_BUILD="$work/build" \
    STUB_CTEST_RC="$rc" bash "$@" >"$work/out.log" 2>&1
  local problems=()
  grep -q "foreign" "$work/calls.log" && problems+=("a call reached the inherited prefix")
  grep -v "WINEPREFIX=$own " "$work/calls.log" | grep -q . && problems+=("a call used another prefix than $own")
  grep -q '^wineserver .* -p' "$work/calls.log" || problems+=("no wineserver was started")
  [[ $(grep '^wineserver ' "$work/calls.log" | grep -v ' -w$' | tail -n 1) == *" -k" ]] \
    || problems+=("the last wineserver call does not stop it")
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $label: ${problems[*]}"
    sed 's/^/    calls: /' "$work/calls.log"
    sed 's/^/    out: /' "$work/out.log"
  fi
}

run_case "test run" 0 "$root/scripts/runtests.sh"
run_case "failing test run" 1 "$root/scripts/runtests.sh"
# the benchmark fails here after Wine ran (there is no package for unzip): it must stop too
run_case "firmware benchmark" 0 "$root/bench/firmware/run.sh" 1
run_case "serial benchmark" 0 "$root/bench/uart/run.sh"
run_case "USB benchmark" 0 "$root/bench/usb/run.sh"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
