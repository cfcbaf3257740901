#!/bin/bash
# The factory folder's tool is the build's tool stripped: no symbol table and no debugging
# sections, while the build's own copy keeps both; the stripped file keeps the exports and
# imports of the build's and still passes the Windows XP check.
# Arguments: the project's root, the build folder.
set -uo pipefail
root=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
problems=()

built=$build/bin/KorvelFactoryTool.exe
if ! KORVEL_BUILD=$build bash "$root/scripts/dist.sh" --no-build --out "$work" >"$work/dist.log" 2>&1; then
  echo "FAIL: dist.sh failed:"; cat "$work/dist.log"; exit 1
fi
shipped=$work/KorvelFactoryTool/KorvelFactoryTool.exe
[ -f "$shipped" ] || { echo "FAIL: no KorvelFactoryTool.exe in the factory folder"; exit 1; }

debug_sections() { i686-w64-mingw32-objdump -h "$1" | awk '$2 ~ /^\.debug_/ {print $2}'; }
symbols() { i686-w64-mingw32-nm "$1" 2>/dev/null | wc -l; }
# the import and export directories (what follows the headers, which strip rewrites)
interface() { i686-w64-mingw32-objdump -p "$1" | sed -n '/^The Import Tables/,$p'; }

[ -n "$(debug_sections "$built")" ] || problems+=("the build's copy has no debugging sections")
[ "$(symbols "$built")" -gt 0 ] || problems+=("the build's copy has no symbol table")
[ -z "$(debug_sections "$shipped")" ] || problems+=("the factory copy has debugging sections: $(debug_sections "$shipped" | tr '\n' ' ')")
[ "$(symbols "$shipped")" -eq 0 ] || problems+=("the factory copy has a symbol table")
[ "$(stat -c %s "$shipped")" -lt "$(stat -c %s "$built")" ] || problems+=("the factory copy is not smaller")
interface "$built" >"$work/built.txt"
interface "$shipped" >"$work/shipped.txt"
grep -q 'DLL Name:' "$work/built.txt" && grep -q 'Export Address Table' "$work/built.txt" ||
  problems+=("no import or export table read from the build's copy")
diff -u "$work/built.txt" "$work/shipped.txt" >"$work/interface.diff" || problems+=("exports or imports differ: $(cat "$work/interface.diff")")
bash "$root/scripts/xpcheck.sh" "$shipped" >"$work/xp.log" 2>&1 || problems+=("the factory copy fails the XP check: $(cat "$work/xp.log")")

if [ ${#problems[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${problems[@]}"
  exit 1
fi
echo "factory tool stripped, build tool keeps its symbols"
