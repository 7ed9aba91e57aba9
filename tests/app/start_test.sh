#!/usr/bin/env bash
# The start as a script or a second login meets it: the command line is
# checked without any display, and a second start for the same home leaves
# the running copy alone and brings its window forward; after a crash the
# home is free again.
set -euo pipefail
program_dir=$1
manpage=$2
work=$(mktemp -d)
first=""
xvfb_pid=""
cleanup() {
  [ -n "$first" ] && kill -9 "$first" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$program_dir"/. "$work"/
rm -f "$work/Settings.ini" "$work/Orvane.lock" "$work/Orvane.socket"
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }

# No display at all: what a script over ssh has.
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$work/orvane" "$@"; }
check() {  # expected status, text expected on stderr, arguments...
  local want=$1 text=$2; shift 2
  local status=0
  nodisplay "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  [ "$status" -eq "$want" ] || fail "orvane $* gave status $status, not $want: $(cat "$work/err.txt")"
  grep -qF -- "$text" "$work/err.txt" "$work/out.txt" || fail "orvane $*: no '$text' in: $(cat "$work/err.txt")"
}
check 2 "orvane: Unknown option 'frobnicate'." --frobnicate
check 2 "Try 'orvane --help' for more information." --frobnicate
check 2 "play list '$work/gone.m3u' does not exist" --server-list "$work/gone.m3u"
cp /bin/ls "$work/ls.m3u"
check 2 "is not a text file" -1 "$work/ls.m3u"
check 2 "unexpected argument 'stray'" -platform xcb stray
check 0 "--server-list <file>" --help
check 0 "Orvane " --version
# The manual lists every option the help gives.
man_text=$(sed 's/\\-/-/g' "$manpage")
for option in $(nodisplay --help | grep -oE -- '(^| )--?[a-z0-9?][a-z-]*' | tr -d ' ' | sort -u); do
  grep -qF -- "$option" <<<"$man_text" || fail "the manual does not list $option"
done

# A virtual display of our own; Xvfb picks a free number and writes it.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=:$(head -n1 "$work/display")
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

start_first() {  # log file
  DISPLAY=$display QT_QPA_PLATFORM=xcb "$work/orvane" >"$1" 2>&1 &
  first=$!
  for _ in $(seq 100); do
    DISPLAY=$display xdotool search --name '^Orvane$' >/dev/null 2>&1 && return 0
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  fail "no Orvane window appeared"
}
wait_for_line() {  # file, text
  for _ in $(seq 50); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
  fail "no '$2' in $1"
}

start_first "$work/first.log"
[ -f "$work/Orvane.lock" ] || fail "no lock file in the home"
# A second start, without a display: it says so, and the first shows itself.
check 0 "orvane: Orvane is already running for $work (process $first); its window was brought forward" 
wait_for_line "$work/first.log" "window brought forward"
# Options a second start cannot apply are said to be ignored.
check 1 "the options given were not applied" --start-server
kill -0 "$first" || fail "the first copy ended"

# A crash leaves the lock and the socket behind: the next start takes over.
kill -9 "$first"
wait "$first" 2>/dev/null || true
[ -f "$work/Orvane.lock" ] || fail "the crash took the lock file with it (nothing tested)"
start_first "$work/again.log"
check 0 "its window was brought forward"
wait_for_line "$work/again.log" "window brought forward"
kill -TERM "$first"
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
kill -0 "$first" 2>/dev/null && fail "orvane did not end on SIGTERM"
status=0
wait "$first" || status=$?
first=""
[ "$status" -eq 0 ] || fail "exit status $status"
[ ! -e "$work/Orvane.lock" ] || fail "the lock file was left after an orderly end"
[ ! -e "$work/Orvane.socket" ] || fail "the socket was left after an orderly end"
echo "start: command line checked without a display; second start refused and raised the first; crash recovered"
