#!/usr/bin/env bash
# The launcher's command line: --help and --version answered without a display or window, and an
# argument Qt does not take named, with a hint and status 2.
# Usage: command_line_test.sh LAUNCHER VERSION
set -uo pipefail
launcher=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --help >"$scratch/out" 2>"$scratch/err"
status=$?
[ "$status" -eq 0 ] || fail "--help: status $status"
head -n 1 "$scratch/out" | grep -qx 'Usage: launcher \[Qt options\]' || fail "--help: $(cat "$scratch/out")"
[ ! -s "$scratch/err" ] || fail "--help wrote to standard error: $(cat "$scratch/err")"

env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --version >"$scratch/out" 2>"$scratch/err"
status=$?
[ "$status" -eq 0 ] || fail "--version: status $status"
[ "$(cat "$scratch/out")" = "launcher $version" ] || fail "--version: $(cat "$scratch/out")"

# Qt's own options are taken by Qt; the rest is the launcher's to refuse.
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$scratch "$launcher" -platform offscreen --bogus \
  >"$scratch/out" 2>"$scratch/err"
status=$?
[ "$status" -eq 2 ] || fail "--bogus: status $status"
grep -qx "launcher: --bogus: unknown argument" "$scratch/err" || fail "--bogus: $(cat "$scratch/err")"
grep -qx "Try 'launcher --help'." "$scratch/err" || fail "--bogus: no hint: $(cat "$scratch/err")"

[ "$failures" -eq 0 ] && echo "launcher command line: all checks passed"
exit $((failures > 0))
