#!/usr/bin/env bash
# The whole station for a long run: the program (offscreen) started as an
# unattended station (both play lists from the command line, both
# broadcasts started), ten WMA players (five over MMS over HTTP, five over
# plain HTTP) and one listener on the local server the cast starts. Every
# minute it prints the program's CPU seconds (with its LAME child), resident
# memory and open descriptors, and the players and listener still connected;
# at the end the longest gap any of them heard, the growth of memory from the
# second minute to the last, and VLC's WMA server alone on the same files and
# ten players, measured in the same run.
# Usage: bench/station_bench.sh [minutes, default 10]
# Needs port 8000 free (the local server's default); installs VLC itself.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes=${1:-10}
bash "$root/scripts/setup.sh" --bench >/dev/null
bash "$root/scripts/build.sh" >/dev/null
. "$root/bench/lib.sh"

work=$(mktemp -d)
chmod 755 "$work"
pids=()
orvane=""
cleanup() {
  [ -n "$orvane" ] && kill -TERM "$orvane" 2>/dev/null && sleep 3
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Enough music for the whole run on each list (no repeat needed): one-minute
# tracks, a different chord each.
tracks=$((minutes + 2))
bases1=(); bases2=()
for i in $(seq "$tracks"); do bases1+=($((200 + 13 * i))); bases2+=($((330 + 17 * i))); done
make_music "$work/music1" "$work/list1.m3u" 60 "${bases1[@]}"
make_music "$work/music2" "$work/list2.m3u" 60 "${bases2[@]}"

cp -r "$root/build/Orvane" "$work/prog"
rm -f "$work/prog/Orvane.lock" "$work/prog/Orvane.socket"  # a running copy's
port=$(free_port)
write_settings "$work/prog/Settings.ini" "$port"
if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then echo "port 8000 is taken; the local server needs it" >&2; exit 1; fi

QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="orvane.timing.debug=true" \
  "$work/prog/orvane" --server-list "$work/list1.m3u" --cast-list "$work/list2.m3u" --start-server --start-cast \
  2>"$work/orvane.log" &
orvane=$!
wait_port "$port" || { echo "no WMA server on $port" >&2; cat "$work/orvane.log" >&2; exit 1; }
wait_port 8000 || { echo "no local server on 8000" >&2; cat "$work/orvane.log" >&2; exit 1; }

record() {  # url file: mono 8 kHz is plenty to find gaps
  ffmpeg -nostdin -loglevel error -i "$1" -ac 1 -ar 8000 -f s16le -y "$2" >"$2.log" 2>&1 &
  pids+=($!)
  echo $!
}
players=()
for n in 1 2 3 4 5; do players+=($(record "mmsh://127.0.0.1:$port/" "$work/wma-mmsh$n.raw")); done
for n in 1 2 3 4 5; do players+=($(record "http://127.0.0.1:$port/" "$work/wma-http$n.raw")); done
# The cast's mount is there once LAME's first frames reached the server.
for _ in $(seq 100); do
  curl -s --max-time 2 "http://127.0.0.1:8000/status-json.xsl" | grep -q '"listenurl"' && break
  sleep 0.2
done
listener=$(record "http://127.0.0.1:8000/" "$work/cast.raw")
pids+=("${players[@]}" "$listener")
sleep 5

echo "minute  CPU s (with LAME)  RSS MiB  fds  WMA players  cast listener"
rss2=""; rss_last=""; cpu_total=0
for m in $(seq "$minutes"); do
  t0=$(cpu_ticks "$orvane" tree)
  sleep 60
  t1=$(cpu_ticks "$orvane" tree)
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$bench_clk" 'BEGIN { printf "%.2f", (b - a) / hz }')
  cpu_total=$(awk -v a="$cpu_total" -v b="$cpu" 'BEGIN { print a + b }')
  rss=$(rss_kib "$orvane")
  [ "$m" -eq 2 ] && rss2=$rss
  rss_last=$rss
  alive=0; for p in "${players[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
  l=$(kill -0 "$listener" 2>/dev/null && echo yes || echo no)
  printf '%6d  %17s  %7.1f  %3d  %11s  %13s\n' "$m" "$cpu" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
    "$(fd_count "$orvane")" "$alive/10" "$l"
done
# The first report covers the start (lists loaded, the local server brought
# up); the others the broadcast itself.
late=$( (grep -o 'late by at most [0-9]* ms' "$work/orvane.log" || true) |
  awk 'NR == 1 { s = $5 } NR > 1 && $5 > m { m = $5 } END { printf "%d ms in the first 10 s (start-up), %d ms afterwards", s, m }')
kill -TERM "$orvane"
for _ in $(seq 100); do kill -0 "$orvane" 2>/dev/null || break; sleep 0.1; done
orvane=""
sleep 1
for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
sleep 2

echo
echo "longest gap heard (seconds; file, length heard, gap, at):"
"$root/build/tests/server_broadcast/pcm_gaps" 8000 1 "$work"/wma-*.raw "$work/cast.raw" |
  awk '{ n = split($1, p, "/"); printf "  %-16s %7.1f s heard  gap %.3f s at %.1f s\n", p[n], $2, $3, $4; if ($3 > g) g = $3 }
       END { printf "  longest: %.3f s (aim: under 0.100)\n", g }'
[ -n "$rss2" ] && awk -v a="$rss2" -v b="$rss_last" 'BEGIN { printf "memory growth from minute 2 to the last: %+.2f MiB (aim: under 2)\n", (b - a) / 1024 }'
echo "main thread: 10 ms timer late by at most $late (aim: under 20 ms)"
cpu_min=$(awk -v t="$cpu_total" -v m="$minutes" 'BEGIN { printf "%.2f", t / m }')

# VLC's WMA server alone on list 1, ten players, one minute.
pids=()
vport=$(free_port)
vlc=$(start_vlc_wma "$work" "$work/list1.m3u" "$vport")
pids+=($vlc)
for n in $(seq 10); do ffmpeg -nostdin -loglevel error -i "http://127.0.0.1:$vport/" -f null - >/dev/null 2>&1 & pids+=($!); done
sleep 5
v0=$(cpu_ticks "$vlc"); sleep 60; v1=$(cpu_ticks "$vlc")
vlc_min=$(awk -v a="$v0" -v b="$v1" -v hz="$bench_clk" 'BEGIN { printf "%.2f", (b - a) / hz }')
echo "CPU per minute: both broadcasts with LAME $cpu_min s; VLC's WMA server alone $vlc_min s" \
  "(ratio $(awk -v a="$cpu_min" -v b="$vlc_min" 'BEGIN { printf "%.2f", a / b }'); aim: below 1)"
