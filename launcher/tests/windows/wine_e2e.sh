#!/usr/bin/env bash
# launcher.exe under Wine on a private X server, on a medium as Windows runs it from autorun:
# launcher.exe in medium\autorun (its current directory), the programs in medium\parvek and
# medium\installer. A real mouse click on each button: the first two start their programs
# through the relative command lines with their show-window values and close the dialog, the
# third closes it and starts nothing; the launcher exits with 0 each time. Also saves a
# screenshot of the dialog with the icon it gives the window.
# Usage: wine_e2e.sh LAUNCHER_EXE MEDIUM_PROGRAM_EXE SCREENSHOT BANNER_PNG
set -euo pipefail
launcher=$1 program=$2 screenshot=$3 banner=$4
. "$(dirname "$0")/../e2e_lib.sh"

# A Wine server still running for the prefix would put the launcher on its desktop, which may
# have no display; this one's is made by the first program below.
timeout 30 wineserver -w || fail "a Wine server for $WINEPREFIX keeps running"
start_xvfb

medium=$tmp/medium
mkdir -p "$medium/autorun" "$medium/parvek" "$medium/installer"
cp "$launcher" "$medium/autorun/launcher.exe"
for prog in parvek/parvek.exe installer/parvek-setup.exe installer/parvek-clean.exe; do
  cp "$program" "$medium/$prog"
done
autorun_dir=$(winepath -w "$medium/autorun")

# Each program's record: where it ran, its command line and its show-window value.
expect_started() {
  expect_record "$medium/$1.ran" "$(printf '%s\n%s\n%s' "$autorun_dir" "$2" "$3")"
}

start_launcher wine launcher.exe
# The window's icon is its big icon, 32 pixels on Windows: the 101 x 128 picture scaled to fit,
# shown four times as large.
save_screenshot "$screenshot" 25x32 "" 400

click_button run
expect_exit_zero
expect_started parvek/parvek.exe '..\parvek\parvek.exe' 3

start_launcher wine launcher.exe
click_button install
expect_exit_zero
expect_started installer/parvek-setup.exe '..\installer\parvek-setup.exe' 1

start_launcher wine launcher.exe
click_button quit
expect_exit_zero
# Once the Wine server has ended, every program that the launcher could have started has ended
# too, and would have left its record.
timeout 60 wineserver -w || fail "Wine programs still run after the launcher has ended"
ls "$medium"/*/*.ran >/dev/null 2>&1 && fail "quit started $(ls "$medium"/*/*.ran)"

echo "launcher wine e2e passed; screenshot: $screenshot"
