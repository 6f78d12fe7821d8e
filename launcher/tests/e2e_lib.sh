# Shared by the launcher's end-to-end tests (xvfb_e2e.sh on Linux, windows/wine_e2e.sh under
# Wine): a scratch directory tmp removed at exit with the X server and a launcher still running
# (launcher_pid), a private X server, the launcher started on the medium ($medium) and its
# dialog checked to show the banner ($banner), the clicks, the programs' records, the launcher's
# exit awaited. Sourced.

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
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
  [ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  export DISPLAY=":$(cat "$tmp/display")"
}

# Finds the launcher's window by its title into wid and waits until the dialog is painted: its
# top-left 296 x 200 pixels are the banner ($1), unscaled. $tmp/dialog.png is the window then.
wait_for_dialog() {
  local banner=$1
  [ -f "$tmp/banner.png" ] || convert "$banner" -crop 296x200+0+0 +repage -alpha off "$tmp/banner.png"
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Zentha من Parvek$' | head -n 1) ||
    fail "no launcher window"
  [ "$(xdotool getwindowname "$wid")" = "Zentha من Parvek" ] ||
    fail "window title is '$(xdotool getwindowname "$wid")'"
  for _ in $(seq 150); do
    if import -window "$wid" "$tmp/dialog.png" 2>/dev/null &&
      convert "$tmp/dialog.png" -crop 296x200+0+0 +repage -alpha off "$tmp/shown.png" &&
      [ "$(compare -metric AE "$tmp/shown.png" "$tmp/banner.png" null: 2>&1)" = 0 ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the banner is not shown unscaled at the dialog's top-left corner"
}

# Starts the launcher (the command line $@) in the medium's autorun folder, $medium/autorun, and
# waits until it shows its dialog with the banner $banner.
start_launcher() {
  (cd "$medium/autorun" && exec "$@") &
  launcher_pid=$!
  wait_for_dialog "$banner"
}

# Waits for the record $1 that a started program writes, checks that it reads $2, removes it.
expect_record() {
  for _ in $(seq 300); do [ -f "$1" ] && break; sleep 0.05; done
  [ -f "$1" ] || fail "$(basename "$1" .ran) was not started"
  [ "$(cat "$1")" = "$2" ] || fail "$(basename "$1" .ran) ran as: $(cat "$1")"
  rm "$1"
}

# Waits for the launcher to end by itself and checks its exit status.
expect_exit_zero() {
  for _ in $(seq 300); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$launcher_pid" 2>/dev/null && fail "launcher still runs after the click"
  local rc=0
  wait "$launcher_pid" || rc=$?
  launcher_pid=
  [ "$rc" = 0 ] || fail "launcher exited with $rc"
}

# Clicks the centre of a button: run at y 210, install at 240, quit at 270, each 291 x 27.
click_button() {
  local y
  case "$1" in
  run) y=223 ;;
  install) y=253 ;;
  quit) y=283 ;;
  esac
  xdotool mousemove --window "$wid" 145 "$y" click 1
}

# Saves the screenshot $1: the dialog as the server shows it ($tmp/dialog.png), and at its right
# the largest icon that the window carries for the window manager (_NET_WM_ICON; this server has
# none to draw a title bar), scaled by $4 per cent. Checks the icon's size ($2, WxH) and that it
# has transparent pixels, $3 of them when $3 is not empty.
save_screenshot() {
  xprop -id "$wid" -notype 32c _NET_WM_ICON | python3 -c '
import sys
want, transparent_want = sys.argv[1], sys.argv[2]
nums = [int(n) for n in sys.stdin.read().split("=", 1)[1].replace(",", " ").split()]
icons = []
while len(nums) >= 2:
    w, h = nums[0], nums[1]
    icons.append((w, h, nums[2:2 + w * h]))
    nums = nums[2 + w * h:]
w, h, px = max(icons, key=lambda i: i[0] * i[1])
assert "%dx%d" % (w, h) == want, (w, h)
transparent = sum(1 for p in px if p >> 24 == 0)
assert transparent > 0, "no transparent pixel"
assert transparent_want == "" or transparent == int(transparent_want), transparent
rgba = bytes(v for p in px for v in ((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24))
sys.stdout.buffer.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + rgba)
' "$2" "$3" >"$tmp/icon.pam" || fail "the window carries no $2 icon with transparent pixels"
  convert "$tmp/dialog.png" \( "$tmp/icon.pam" -scale "$4%" -background '#d6d6d6' -gravity center \
    -extent 141x301 \) +append "$1"
}
