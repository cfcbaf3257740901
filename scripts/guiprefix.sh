#!/bin/bash
# Prepares the test prefix for the GUI tests (sourced by runtests.sh, after env.sh):
# windows that no window manager handles (Xvfb has none, and Wine would otherwise wait for
# one at every hide), and the CJK font for the faces the tool's windows ask for.
gui_prefix_settings() {
  local marker="$WINEPREFIX/.korvel-gui-settings-1"
  [ -f "$marker" ] && return 0
  local face="WenQuanYi Zen Hei" reg="$KORVEL_BUILD/gui-settings.reg"
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n"Decorated"="N"\r\n\r\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    printf '"宋体"="%s"\r\n"SimSun"="%s"\r\n"MS Shell Dlg"="%s"\r\n"MS Shell Dlg 2"="%s"\r\n\r\n' "$face" "$face" "$face" "$face"
    printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
    printf '"宋体"="%s"\r\n"SimSun"="%s"\r\n"MS Shell Dlg"="%s"\r\n"MS Shell Dlg 2"="%s"\r\n' "$face" "$face" "$face" "$face"
  } | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
  wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1 </dev/null && touch "$marker"
}

# Starts a virtual X display on the first free number from 90 up; sets DISPLAY and
# KORVEL_XVFB_PID. Returns non-zero when none could be started.
start_xvfb() {
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$KORVEL_BUILD/xvfb.log" 2>&1 &
    KORVEL_XVFB_PID=$!
    local i
    for i in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$KORVEL_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$KORVEL_XVFB_PID" 2>/dev/null || true
  done
  return 1
}

stop_xvfb() {
  if [ -n "${KORVEL_XVFB_PID:-}" ]; then
    kill "$KORVEL_XVFB_PID" 2>/dev/null || true
    wait "$KORVEL_XVFB_PID" 2>/dev/null || true
    KORVEL_XVFB_PID=
  fi
}
