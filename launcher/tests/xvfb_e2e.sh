#!/usr/bin/env bash
# The real launcher on a private X server: started from a folder of a medium, a real mouse click
# on a button starts the program in the sibling folder through its relative path, and the
# launcher exits with 0. Also saves a screenshot of the dialog with the icon it gives the window.
# Usage: xvfb_e2e.sh LAUNCHER SCREENSHOT BANNER_PNG
set -euo pipefail
launcher=$1 screenshot=$2 banner=$3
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

# Each program's record: where it ran, how it was named, how many arguments it got.
expect_started() {
  expect_record "$tmp/$1.ran" "$(printf '%s\n%s\n0' "$medium/autorun" "$2")"
}

start_launcher "$launcher"
# The window's icon is the picture itself, with its 6981 transparent pixels.
save_screenshot "$screenshot" 101x128 6981 100

click_button run
expect_exit_zero
expect_started parvek.exe "../parvek/parvek.exe"

start_launcher "$launcher"
click_button install
expect_exit_zero
expect_started parvek-setup.exe "../installer/parvek-setup.exe"

start_launcher "$launcher"
click_button quit
expect_exit_zero
sleep 0.2
ls "$tmp"/*.ran >/dev/null 2>&1 && fail "quit started $(ls "$tmp"/*.ran)"

echo "launcher e2e passed; screenshot: $screenshot"
