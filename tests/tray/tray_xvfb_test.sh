#!/usr/bin/env bash
# The tray icon on a real X display: Xvfb with a window manager (openbox) and
# a tray host (trayer), driving the built program from a copy of its folder.
#   With a tray: the icon docks and shows its tip "Orvane" on hover;
#   minimising hides the window (withdrawn: no taskbar entry) while the icon
#   stays; a click on the icon brings the window back; a termination signal
#   while the program sits in the tray still ends it cleanly.
#   The tray goes away while the program sits in it: the window is restored;
#   the icon returns with the tray.
#   Without a tray: the program starts, minimising keeps its taskbar entry
#   (iconic, not withdrawn), it can be restored, and a tray started later
#   gets the icon.
set -euo pipefail
program_dir=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$program_dir"/. "$work"/
rm -f "$work/Settings.ini" "$work/Clients.txt" "$work/ClientsSHC.txt" "$work/Orvane.lock" "$work/Orvane.socket"

fail() { echo "FAIL: $*"; [ -f "$work/out.log" ] && cat "$work/out.log"; exit 1; }
# wait_for <tenths of a second> <command...>: true once the command succeeds.
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A display of our own: from a random start in a high range, so that other
# test runs on the machine choosing theirs at the same moment are unlikely to
# meet ours; a number taken in between ends that Xvfb and the next is tried.
xvfb_up() { kill -0 "$xvfb_pid" 2>/dev/null && xdpyinfo >/dev/null 2>&1; }
xvfb_pid=""
n=$((200 + RANDOM % 600))
for _ in $(seq 20); do
  n=$((n + 1))
  if [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; then continue; fi
  export DISPLAY=:$n
  Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  if wait_for 100 xvfb_up; then break; fi
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -n "$xvfb_pid" ] || fail "Xvfb did not start"
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
for attempt in 1 2 3; do
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  openbox_pid=$!
  pids+=("$openbox_pid")
  wait_for 100 sh -c "! kill -0 $openbox_pid 2>/dev/null || xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
  wm_up && break
  echo "openbox attempt $attempt: $(cat "$work/openbox.log"); Xvfb $(xvfb_up && echo up || echo down) on $DISPLAY"
done
wm_up || fail "openbox did not start"

trayer_pid=""
start_tray() {
  trayer --edge bottom --align right --widthtype pixel --width 120 --height 28 --SetDockType true \
    >/dev/null 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
  wait_for 50 xwininfo -name panel >/dev/null 2>&1 || fail "trayer did not start"
}
stop_tray() { kill "$trayer_pid"; wait "$trayer_pid" 2>/dev/null || true; }

orvane_pid=""
start_orvane() {
  (cd "$work" && exec env QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="orvane.tray.debug=true" ./orvane >"$work/out.log" 2>&1) &
  orvane_pid=$!
  pids+=("$orvane_pid")
  wait_for 100 main_window_id >/dev/null || fail "no Orvane window appeared"
}
stop_orvane() {
  kill -TERM "$orvane_pid"
  wait_for 100 sh -c "! kill -0 $orvane_pid 2>/dev/null" || fail "orvane did not end on SIGTERM"
  local status=0
  wait "$orvane_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# The main window: the program's 652 pixels wide top-level window.
main_window_id() {
  local w
  for w in $(xdotool search --classname '^orvane$' 2>/dev/null); do
    if xwininfo -id "$w" | grep -q 'Width: 652$'; then echo "$w"; return 0; fi
  done
  return 1
}
wm_state() { xprop -id "$1" WM_STATE | sed -n 's/.*window state: //p'; }
is_state() { [ "$(wm_state "$1")" = "$2" ]; }
is_withdrawn() { [ -z "$(wm_state "$1")" ]; }
# geometry "x y w h" of a window, absolute.
geometry() {
  xwininfo "$@" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF}
                       END{print x, y, w, h}'
}
# The program's viewable windows inside / outside the tray's panel.
orvane_windows() {
  local inside=$1 w px py pw ph x y ww wh
  read -r px py pw ph < <(geometry -name panel 2>/dev/null || echo "0 0 0 0")
  for w in $(xdotool search --onlyvisible --classname '^orvane$' 2>/dev/null); do
    read -r x y ww wh < <(geometry -id "$w")
    local in=0
    if [ "$x" -ge "$px" ] && [ "$y" -ge "$py" ] && [ $((x + ww)) -le $((px + pw)) ] &&
       [ $((y + wh)) -le $((py + ph)) ]; then in=1; fi
    [ "$in" = "$inside" ] && echo "$w"
  done
  return 0
}
icon_window() { local w; w=$(orvane_windows 1 | head -1); [ -n "$w" ] && echo "$w"; }
icon_center() { local x y w h; read -r x y w h < <(geometry -id "$(icon_window)"); echo "$((x + w / 2)) $((y + h / 2))"; }

# --- with a tray ---
start_tray
start_orvane
main=$(main_window_id)
wait_for 50 icon_window >/dev/null || fail "the icon did not dock in the tray"
grep -q 'icon added, tip "Orvane"' "$work/out.log" || fail "the icon's tip is not \"Orvane\""
read -r cx cy < <(icon_center)
xdotool mousemove "$cx" "$cy"
# The tip: a small window of the program's that pops up by the icon.
tip_shown() { [ -n "$(orvane_windows 0 | grep -v "^$main\$")" ]; }
wait_for 50 tip_shown || fail "no tip on hovering the icon"
xdotool mousemove 100 100

xdotool windowminimize "$main"
wait_for 50 is_withdrawn "$main" || fail "minimising did not hide the window (state $(wm_state "$main"))"
icon_window >/dev/null || fail "the icon went away at the minimise"

xdotool mousemove "$cx" "$cy" click 1
wait_for 50 is_state "$main" Normal || fail "a click on the icon did not bring the window back"
xwininfo -id "$main" | grep -q IsViewable || fail "the window is not on screen after the click"
icon_window >/dev/null || fail "the icon went away at the restore"

# Round again, and end it while it sits in the tray.
xdotool windowminimize "$main"
wait_for 50 is_withdrawn "$main" || fail "the second minimise did not hide the window"
stop_orvane
[ -f "$work/Settings.ini" ] || fail "Settings.ini not written when ended from the tray"
echo "tray: icon docked with its tip, minimise hid the window and kept the icon, a click brought it back, SIGTERM from the tray ended it"

# --- the tray goes away while the program sits in it ---
start_orvane
main=$(main_window_id)
wait_for 50 icon_window >/dev/null || fail "the icon did not dock in the tray"
# After a restore by the icon, as the window manager then has it "normal".
xdotool windowminimize "$main"
wait_for 50 is_withdrawn "$main" || fail "minimising did not hide the window"
read -r cx cy < <(icon_center)
xdotool mousemove "$cx" "$cy" click 1
wait_for 50 is_state "$main" Normal || fail "a click on the icon did not bring the window back"
xdotool mousemove 100 100
xdotool windowminimize "$main"
wait_for 50 is_withdrawn "$main" || fail "minimising did not hide the window"
stop_tray
wait_for 50 is_state "$main" Normal || fail "the window was not restored with the tray gone (state '$(wm_state "$main")')"
xwininfo -id "$main" | grep -q IsViewable || fail "the window is not on screen with the tray gone"
start_tray
wait_for 50 icon_window >/dev/null || fail "the icon did not return with the tray"
stop_orvane
echo "tray gone: the hidden window was restored; the icon came back with the tray"

# --- without a tray ---
stop_tray
start_orvane
main=$(main_window_id)
grep -q 'no notification area' "$work/out.log" || fail "no note of the missing tray"
xdotool windowminimize "$main"
wait_for 50 is_state "$main" Iconic || fail "minimising without a tray did not keep the taskbar entry (state '$(wm_state "$main")')"
xdotool windowactivate "$main"
wait_for 50 is_state "$main" Normal || fail "the window could not be restored from the taskbar"

start_tray
wait_for 50 icon_window >/dev/null || fail "a tray that appeared later did not get the icon"
stop_orvane
echo "no tray: Orvane started, minimising kept the taskbar entry, restored; a later tray got the icon"
