#!/bin/bash
# Installs what the build and the tests need, skipping whatever is already there:
# the mingw-w64 i686 toolchain, Wine (32-bit), CMake, and the dependencies cJSON,
# minizip and mbedTLS built from their Debian source packages as static i686 libraries.
#
# The dependencies are built into a cache outside the tree (KORVEL_CACHE, by default
# ~/.cache/korvelfactorytool), so a fresh clone on the same machine reuses them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

log() { echo "setup: $*"; }

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

# ---------------------------------------------------------------------------
# apt packages
# ---------------------------------------------------------------------------
APT_PACKAGES=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  libz-mingw-w64-dev
  cmake ninja-build make
  googletest
  dpkg-dev xz-utils patch
  wine wine64 wine32:i386
  unzip zip
  locales tzdata
  socat
  xvfb x11-apps imagemagick fonts-wqy-zenhei
  g++  # host compiler: the simulated serial devices (sim/serial) are a native program
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# deb-src entries derived from the machine's own Debian entries (deb822 or one-line form),
# so that `apt-get source` reaches the same archive the binaries come from.
ensure_deb_src() {
  local out=/etc/apt/sources.list.d/korvel-deb-src.sources
  [ -f "$out" ] && return 1
  if grep -rqsE '^\s*(Types:.*deb-src|deb-src\s)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    return 1
  fi
  local tmp; tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # only the Debian archive itself: entries whose suites are Debian releases
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ && /Signed-By:[^\n]*debian-archive-keyring/ {
           gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^\s*deb\s' /etc/apt/sources.list | grep -v 'deb-src' | sed -E 's/^\s*deb\s/deb-src /' >"$tmp.list" || true
    if [ -s "$tmp.list" ]; then
      $SUDO cp "$tmp.list" /etc/apt/sources.list.d/korvel-deb-src.list
    fi
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then
    $SUDO cp "$tmp" "$out"
  fi
  rm -f "$tmp"
  return 0
}

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
if ensure_deb_src; then need_update=1; fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  log "apt-get update"
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Chinese locale, so that Wine picks code page 936 for the test run.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf8$'; then
  log "generating the zh_CN.UTF-8 locale"
  if ! grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi

# ---------------------------------------------------------------------------
# Dependencies from Debian source packages, built static for i686 mingw
# ---------------------------------------------------------------------------
mkdir -p "$KORVEL_DEPS_SRC" "$KORVEL_DEPS_PREFIX/lib" "$KORVEL_DEPS_PREFIX/include"

fetch_source() {  # name -> prints the unpacked source folder
  local pkg=$1 dir
  dir=$(find "$KORVEL_DEPS_SRC" -maxdepth 1 -type d -name "$pkg-*" | sort | tail -n 1)
  if [ -z "$dir" ]; then
    (cd "$KORVEL_DEPS_SRC" && apt-get source -qq "$pkg" >/dev/null 2>&1) \
      || { echo "setup: apt-get source $pkg failed" >&2; exit 1; }
    dir=$(find "$KORVEL_DEPS_SRC" -maxdepth 1 -type d -name "$pkg-*" | sort | tail -n 1)
  fi
  echo "$dir"
}

CC=i686-w64-mingw32-gcc-posix
AR=i686-w64-mingw32-ar
CFLAGS_DEP="-O2 -DNDEBUG"

build_cjson() {
  [ -f "$KORVEL_DEPS_PREFIX/lib/libcjson.a" ] && return
  local src; src=$(fetch_source cjson)
  log "building cJSON from $(basename "$src")"
  local b="$KORVEL_DEPS_SRC/build-cjson"; rm -rf "$b"; mkdir -p "$b"
  $CC $CFLAGS_DEP -c "$src/cJSON.c" -o "$b/cJSON.o"
  $AR rcs "$KORVEL_DEPS_PREFIX/lib/libcjson.a" "$b/cJSON.o"
  mkdir -p "$KORVEL_DEPS_PREFIX/include/cjson"
  cp "$src/cJSON.h" "$KORVEL_DEPS_PREFIX/include/cjson/"
}

build_minizip() {
  [ -f "$KORVEL_DEPS_PREFIX/lib/libminizip.a" ] && return
  local src; src=$(fetch_source minizip)
  log "building minizip from $(basename "$src")"
  local b="$KORVEL_DEPS_SRC/build-minizip"; rm -rf "$b"; mkdir -p "$b"
  local f
  for f in ioapi unzip zip; do
    $CC $CFLAGS_DEP -DNOCRYPT -DNOUNCRYPT -I/usr/i686-w64-mingw32/include \
      -c "$src/$f.c" -o "$b/$f.o"
  done
  $AR rcs "$KORVEL_DEPS_PREFIX/lib/libminizip.a" "$b"/*.o
  mkdir -p "$KORVEL_DEPS_PREFIX/include/minizip"
  cp "$src"/ioapi.h "$src"/unzip.h "$src"/zip.h "$KORVEL_DEPS_PREFIX/include/minizip/"
}

build_mbedtls() {
  [ -f "$KORVEL_DEPS_PREFIX/lib/libmbedcrypto_md5.a" ] && return
  local src; src=$(fetch_source mbedtls)
  log "building the mbedTLS MD5 module from $(basename "$src")"
  local b="$KORVEL_DEPS_SRC/build-mbedtls"; rm -rf "$b"; mkdir -p "$b"
  local f
  for f in md5 platform_util; do
    $CC $CFLAGS_DEP -I"$src/include" -c "$src/library/$f.c" -o "$b/$f.o"
  done
  $AR rcs "$KORVEL_DEPS_PREFIX/lib/libmbedcrypto_md5.a" "$b"/*.o
  mkdir -p "$KORVEL_DEPS_PREFIX/include"
  cp -r "$src/include/mbedtls" "$KORVEL_DEPS_PREFIX/include/"
}

# The thread runtime behind std::thread. The toolchain's own winpthreads was built for
# Vista and later: its clock calls GetTickCount64, which Windows XP lacks, so every program
# would fail to start there. The same source built for XP (its clock then falls back to
# the performance counter) goes into a folder of its own that the link searches first.
build_winpthreads_xp() {
  local out="$KORVEL_DEPS_PREFIX/winpthreads-xp/lib"
  [ -f "$out/libpthread.a" ] && return
  local src; src=$(fetch_source mingw-w64)
  src="$src/mingw-w64-libraries/winpthreads"
  log "building winpthreads for Windows XP from $(basename "$(dirname "$(dirname "$src")")")"
  local b="$KORVEL_DEPS_SRC/build-winpthreads-xp"; rm -rf "$b"; mkdir -p "$b"
  local f
  for f in barrier cond misc mutex rwlock spinlock thread ref sem sched clock nanosleep; do
    $CC $CFLAGS_DEP -Wall -DWIN32_LEAN_AND_MEAN -I"$src/include" -DIN_WINPTHREAD \
      -DWINPTHREAD_DBG=1 -D__USE_MINGW_ANSI_STDIO=0 -D_WIN32_WINNT=0x0501 \
      -c "$src/src/$f.c" -o "$b/$f.o"
  done
  mkdir -p "$out"
  $AR rcs "$b/libwinpthread.a" "$b"/*.o
  # the driver asks for -lpthread; -lwinpthread is the same library by its own name
  cp "$b/libwinpthread.a" "$out/libwinpthread.a"
  cp "$b/libwinpthread.a" "$out/libpthread.a.tmp" && mv "$out/libpthread.a.tmp" "$out/libpthread.a"
}

build_cjson
build_minizip
build_mbedtls
build_winpthreads_xp

# ---------------------------------------------------------------------------
# Wine prefix of the project's own
# ---------------------------------------------------------------------------
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
  # the server wineboot started ends by itself; wait for it rather than leave it running
  WINEPREFIX=$KORVEL_WINEPREFIX wineserver -w || true
fi
log "done"
