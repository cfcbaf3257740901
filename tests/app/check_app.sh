#!/bin/sh
# Checks the built tool: a GUI program, linked without the test-only simulated world or
# stand-ins (it finds "libusbK*.dll" and "kvl_helper.dll" at run time), and without any
# mingw runtime DLL. Argument: the executable.
set -eu
table=$(i686-w64-mingw32-objdump -p "$1")
printf '%s\n' "$table" | grep -q 'Subsystem.*(Windows GUI)' || { echo "not a GUI program"; exit 1; }
dlls=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
for bad in usbworld.dll libusbk.dll libusbk_x86.dll kvl_helper.dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
  if printf '%s\n' "$dlls" | grep -qx "$bad"; then echo "imports $bad"; exit 1; fi
done
if i686-w64-mingw32-nm "$1" 2>/dev/null | grep -q ' kw_'; then echo "simulated world linked in"; exit 1; fi
echo "tool ok"
