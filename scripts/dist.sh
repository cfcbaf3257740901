#!/bin/bash
# Makes the folder a factory PC gets: build/dist/KorvelFactoryTool/ (and a .zip of it when
# the zip program is there). It holds what we build; the files that come from elsewhere
# are named in its README.txt and get an empty folder of their own. The tool goes there
# stripped (no symbol table, no debugging sections); build/bin keeps the copy with them,
# for debuggers and crash addresses.
#   bash scripts/dist.sh [--no-build] [--out DIR]   (DIR instead of build/dist)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
build=1 out=$KORVEL_BUILD/dist
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: bash scripts/dist.sh [--no-build] [--out DIR]" >&2; exit 2 ;;
  esac
done
[ $build -eq 0 ] || bash "$here/build.sh"
dist=$out/KorvelFactoryTool
rm -rf "$dist"
mkdir -p "$dist/drivers" "$dist/ramloader" "$dist/images"
i686-w64-mingw32-strip --strip-all -o "$dist/KorvelFactoryTool.exe" "$KORVEL_BUILD/bin/KorvelFactoryTool.exe"
# Nothing of sim/ goes in: the stand-in DLLs are for Wine runs only.
cat >"$dist/README.txt" <<'TXT'
KorvelFactoryTool - factory firmware burning tool (Windows XP SP3 to 10, 32-bit)

Start the tool from this folder (the shortcut's "Start in" must be this folder): the run
log "log\run.log", the settings "global_storage", the port labels "tag_map" and the
extraction folders ".\temp_image\" and ".\uart_temp_image\" are all kept in the current
directory. The tool asks for administrator rights.

In this folder, from us:
  KorvelFactoryTool.exe      the tool (statically linked, no runtime DLLs needed;
                             stripped of its symbols and debugging information)

To put here, from the maker of the devices and of the USB access library:
  libusbK_x86.dll            the USB access library for Windows XP, Vista, 7 and any
  libusbK.dll                32-bit Windows, and for 64-bit Windows 8 and later
  kvl_helper.dll             the maker's helper (driver version, logged only)
  drivers\InstallDriver.exe      the USB driver installer (libusb0), started by the main page
  drivers\InstallUartDriver.exe  the USB-serial adapter driver installer
  ramloader\flash_proxy.img  the serial RAM loader
  images\burner.img          the USB burner image, used when a package carries none

Before the first USB burn the libusb0 driver must be installed ("安装USB驱动" on the main
page): the USB page opens only when the driver is in the Windows driver store.
TXT
for d in drivers ramloader images; do : >"$dist/$d/.keep"; done
if command -v zip >/dev/null 2>&1; then
  (cd "$out" && rm -f KorvelFactoryTool.zip && zip -qr KorvelFactoryTool.zip KorvelFactoryTool)
fi
echo "dist: $dist"
