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
. "$(dirname "$0")/e2e_lib.sh"

start_xvfb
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

start_launcher() {
  (cd "$medium/autorun" && exec "$launcher") &
  launcher_pid=$!
  wait_for_dialog "$banner"
}

expect_started() {
  local marker="$tmp/$1.ran" expected
  for _ in $(seq 200); do [ -f "$marker" ] && break; sleep 0.05; done
  [ -f "$marker" ] || fail "$1 was not started"
  expected=$(printf '%s\n%s\n0' "$medium/autorun" "$2")
  [ "$(cat "$marker")" = "$expected" ] || fail "$1 ran as: $(cat "$marker")"
  rm "$marker"
}

start_launcher
# The screenshot: the dialog as the server shows it, and at its right the icon that the
# window carries for the window manager (this server has none to draw a title bar).
save_window_icon "$tmp/icon.pam" 101x128 6981
convert "$tmp/dialog.png" \( "$tmp/icon.pam" -background '#d6d6d6' -gravity center -extent 141x301 \) \
  +append "$screenshot"

click_button run
expect_exit_zero
expect_started parvek.exe "../parvek/parvek.exe"

start_launcher
click_button install
expect_exit_zero
expect_started parvek-setup.exe "../installer/parvek-setup.exe"

start_launcher
click_button quit
expect_exit_zero
sleep 0.2
ls "$tmp"/*.ran >/dev/null 2>&1 && fail "quit started $(ls "$tmp"/*.ran)"

echo "launcher e2e passed; screenshot: $screenshot"
