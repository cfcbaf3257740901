#!/bin/sh
# Checks the export table of a built executable: the device layer's decorated names at
# ordinals 1 to 4. Argument: the executable.
set -eu
table=$(i686-w64-mingw32-objdump -p "$1")
base=$(printf '%s\n' "$table" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -n1)
[ -n "$base" ] || { echo "no export table"; exit 1; }
# The name table lists "[ordinal - base] name".
names=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
fail=0
for row in "1 ?korvel_device_close@@YAXPAX@Z" "2 ?korvel_device_open@@YAPAXPBD@Z" \
           "3 ?korvel_device_read@@YAIPAXPAEIIIPAK@Z" "4 ?korvel_device_write@@YAIPAXPAEIIIPAK@Z"; do
  ord=${row%% *}
  name=${row#* }
  idx=$(printf '%s\n' "$names" | awk -v n="$name" '$NF == n { s = $0; sub(/^[^[]*\[ */, "", s); sub(/\].*$/, "", s); print s; exit }')
  if [ -z "$idx" ] || [ $((idx + base)) -ne "$ord" ]; then
    echo "export $name: expected ordinal $ord, found '${idx:+$((idx + base))}'"
    fail=1
  fi
done
# Beside them only the JSON library's public functions, which it marks for export itself
# (nothing relies on them).
count=$(printf '%s\n' "$names" | grep -E '^[[:space:]]+\[ *[0-9]' | grep -vc '\] cJSON_')
[ "$count" -eq 4 ] || { echo "expected 4 device exports and no other, found $count"; fail=1; }
[ $fail -eq 0 ] || { printf '%s\n' "$names"; exit 1; }
echo "exports ok"
