#!/usr/bin/env bash
# Starts the built program from a copy of its folder under a virtual display,
# lets it run, ends it as a desktop session does (SIGTERM: an orderly close),
# and checks that Settings.ini was written and nothing was left running.
set -euo pipefail
program_dir=$1
work=$(mktemp -d)
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT
cp -r "$program_dir"/. "$work"/
rm -f "$work/Settings.ini" "$work/Clients.txt" "$work/ClientsSHC.txt" "$work/Orvane.lock" "$work/Orvane.socket"

display=""
for n in $(seq 90 140); do
  if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=:$n; break; fi
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

DISPLAY=$display QT_QPA_PLATFORM=xcb "$work/orvane" >"$work/out.log" 2>&1 &
pid=$!
found=""
for _ in $(seq 100); do
  if DISPLAY=$display xdotool search --name '^Orvane$' >/dev/null 2>&1; then found=1; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if [ -z "$found" ]; then echo "FAIL: no Orvane window appeared"; cat "$work/out.log"; kill $pid 2>/dev/null; exit 1; fi
sleep 1
kill -TERM $pid
status=0
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then echo "FAIL: orvane did not end on SIGTERM"; kill -9 $pid; exit 1; fi
wait $pid || status=$?
if [ "$status" -ne 0 ]; then echo "FAIL: exit status $status"; cat "$work/out.log"; exit 1; fi
if [ ! -f "$work/Settings.ini" ]; then echo "FAIL: Settings.ini not written"; exit 1; fi
lines=$(tr -cd '\n' < "$work/Settings.ini" | wc -c)
# The described lines, Repeat and Random (33 to 36), then even loudness, tag
# titles and the target (37 to 39).
if [ "$lines" -ne 39 ]; then echo "FAIL: Settings.ini has $lines lines"; exit 1; fi
if [ "$(sed -n '37,39p' "$work/Settings.ini" | tr -d '\r' | tr '\n' ' ')" != "0 0 -16 " ]; then
  echo "FAIL: Settings.ini lines 37 to 39 are not the defaults (off, off, -16)"; exit 1
fi
head -c 8 "$work/Settings.ini" | grep -q '^128000' || { echo "FAIL: unexpected first line"; exit 1; }
echo "smoke: window shown, closed on SIGTERM, Settings.ini written (39 lines)"
