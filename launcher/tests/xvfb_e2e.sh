#!/usr/bin/env bash
# The real launcher on a private X server: started from a folder of a medium, a real mouse click
# on a button starts the program in the sibling folder through its relative path, and the
# launcher exits with 0. Also saves a screenshot of the dialog with the icon it gives the window.
# Usage: xvfb_e2e.sh LAUNCHER SCREENSHOT BANNER_PNG
set -euo pipefail
launcher=$1 screenshot=$2 banner=$3
tmp=$(mktemp -d /tmp/launcher_e2e.XXXXXX)
xvfb_pid=
launcher_pid=
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The server picks a free display itself and names it on descriptor 3 when it is ready, so
# parallel tests never race for one.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(cat "$tmp/display")"
export QT_QPA_PLATFORM=xcb
# The dialog paints with the raster engine and needs no OpenGL. Without this, Qt's xcb platform
# loads the system's GL stack and unloads it at exit, and LeakSanitizer then reports that stack's
# own leaks (with frames it can no longer name) against the launcher. With no GL loaded, every
# leak left to report comes from the launcher, Qt or X libraries, and still fails the test.
export QT_XCB_GL_INTEGRATION=none
# No desktop bus for the launcher to find or to autolaunch through the X server.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus

# The medium: the launcher runs in autorun/, the programs lie beside it. Each program writes
# where it ran, how it was named and how many arguments it got.
medium=$tmp/medium
mkdir -p "$medium/autorun" "$medium/parvek" "$medium/installer"
for prog in parvek/parvek.exe installer/parvek-setup.exe installer/parvek-clean.exe; do
  marker="$tmp/$(basename "$prog").ran"
  printf '#!/bin/sh\n{ pwd; echo "$0"; echo "$#"; } > "%s.tmp" && mv "%s.tmp" "%s"\n' \
    "$marker" "$marker" "$marker" >"$medium/$prog"
  chmod +x "$medium/$prog"
done

convert "$banner" -crop 296x200+0+0 +repage -alpha off "$tmp/banner.png"

start_launcher() {
  (cd "$medium/autorun" && exec "$launcher") &
  launcher_pid=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --class launcher | head -n 1) ||
    fail "no launcher window"
  [ "$(xdotool getwindowname "$wid")" = "Zentha من Parvek" ] ||
    fail "window title is '$(xdotool getwindowname "$wid")'"
  # Wait until the dialog is painted: its top-left 296 x 200 pixels are the banner, unscaled.
  for _ in $(seq 100); do
    if import -window "$wid" "$tmp/dialog.png" 2>/dev/null &&
      convert "$tmp/dialog.png" -crop 296x200+0+0 +repage -alpha off "$tmp/shown.png" &&
      [ "$(compare -metric AE "$tmp/shown.png" "$tmp/banner.png" null: 2>&1)" = 0 ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the banner is not shown unscaled at the dialog's top-left corner"
}

# Waits for the launcher to end by itself and checks its exit status.
expect_exit_zero() {
  for _ in $(seq 200); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$launcher_pid" 2>/dev/null && fail "launcher still runs after the click"
  local rc=0
  wait "$launcher_pid" || rc=$?
  launcher_pid=
  [ "$rc" = 0 ] || fail "launcher exited with $rc"
}

expect_started() {
  local marker="$tmp/$1.ran" expected
  for _ in $(seq 200); do [ -f "$marker" ] && break; sleep 0.05; done
  [ -f "$marker" ] || fail "$1 was not started"
  expected=$(printf '%s\n%s\n0' "$medium/autorun" "$2")
  [ "$(cat "$marker")" = "$expected" ] || fail "$1 ran as: $(cat "$marker")"
  rm "$marker"
}

# Button centres in the dialog: run at y 210, install at 240, quit at 270, each 291 x 27.
start_launcher
# The screenshot: the dialog as the server shows it, and at its right the icon that the
# window carries for the window manager (this server has none to draw a title bar).
xprop -id "$wid" -notype 32c _NET_WM_ICON | python3 -c '
import sys
nums = [int(n) for n in sys.stdin.read().split("=", 1)[1].replace(",", " ").split()]
w, h = nums[0], nums[1]
px = nums[2:2 + w * h]
assert (w, h) == (101, 128), (w, h)
transparent = sum(1 for p in px if p >> 24 == 0)
assert transparent == 6981, transparent
rgba = bytes(v for p in px for v in ((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24))
sys.stdout.buffer.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + rgba)
' >"$tmp/icon.pam" || fail "the window carries no 101 x 128 icon with its transparent pixels"
convert "$tmp/dialog.png" \( "$tmp/icon.pam" -background '#d6d6d6' -gravity center -extent 141x301 \) \
  +append "$screenshot"

xdotool mousemove --window "$wid" 145 223 click 1
expect_exit_zero
expect_started parvek.exe "../parvek/parvek.exe"

start_launcher
xdotool mousemove --window "$wid" 145 253 click 1
expect_exit_zero
expect_started parvek-setup.exe "../installer/parvek-setup.exe"

start_launcher
xdotool mousemove --window "$wid" 145 283 click 1
expect_exit_zero
sleep 0.2
ls "$tmp"/*.ran >/dev/null 2>&1 && fail "quit started $(ls "$tmp"/*.ran)"

echo "launcher e2e passed; screenshot: $screenshot"
