#!/usr/bin/env bash
# The server broadcast as a station runs it: the program (offscreen) started
# with play list 1 of real MP3 files at 128 kbit/s, ten FFmpeg players (five
# over MMS over HTTP, five over plain HTTP) for a minute. Prints the
# program's CPU seconds per minute of broadcast, its resident memory and the
# worst lateness of a 10 ms timer on its main thread; then the same for VLC's
# WMA server on the same files and ten players, and the ratios.
# Usage: bench/server_bench.sh [seconds of measurement, default 60]
# Installs VLC itself (scripts/setup.sh --bench); VLC runs as an unprivileged
# user, as it refuses root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-60}
bash "$root/scripts/setup.sh" --bench >/dev/null
bash "$root/scripts/build.sh" >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/lib.sh"
clk=$bench_clk

# Music: four 40 s MP3 files of chords over soft noise.
make_music "$work/music" "$work/music/list.m3u" 40 220 247 262 294

players() {  # url_prefix port count log_prefix
  for n in $(seq "$3"); do
    ffmpeg -nostdin -loglevel error -i "$1://127.0.0.1:$2/" -f null - >"$work/$4$n.log" 2>&1 &
    pids+=($!)
  done
}

measure() {  # pid -> prints "cpu_s_per_min rss_mib"
  local pid=$1 t0 t1
  sleep 5
  t0=$(cpu_ticks "$pid")
  local start=$(date +%s.%N)
  local peak=0 r
  for _ in $(seq "$seconds"); do
    sleep 1
    r=$(rss_kib "$pid"); [ "$r" -gt "$peak" ] && peak=$r
  done
  t1=$(cpu_ticks "$pid")
  local end=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v hz="$clk" -v s="$start" -v e="$end" -v rss="$peak" \
    'BEGIN { printf "%.2f %.1f\n", (b - a) / hz / (e - s) * 60, rss / 1024 }'
}

# --- Orvane -------------------------------------------------------------
cp -r "$root/build/Orvane" "$work/prog"
rm -f "$work/prog/Orvane.lock" "$work/prog/Orvane.socket"  # a running copy's
port=$(free_port)
write_settings "$work/prog/Settings.ini" "$port"
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="orvane.timing.debug=${PROBE:-true}" \
  "$work/prog/orvane" --server-list "$work/music/list.m3u" --start-server 2>"$work/orvane.log" &
orvane=$!
pids+=($orvane)
wait_port "$port" || { echo "Orvane did not open port $port"; cat "$work/orvane.log"; exit 1; }
players mmsh "$port" 5 o-mmsh
players http "$port" 5 o-http
sleep 2
read -r o_cpu o_rss < <(measure "$orvane")
o_anon=$(awk -v k="$(anon_kib "$orvane")" 'BEGIN { printf "%.1f", k / 1024 }')
# Reports after the first 10 s: the broadcast, not the start-up.
late=$( (grep -o 'late by at most [0-9]* ms' "$work/orvane.log" || true) | awk 'NR > 1 && $5 > m { m = $5 } END { print m + 0 }')
clients=$(grep -c 'Connected\.' "$work/prog/Clients.txt" 2>/dev/null || true)
kill -TERM "$orvane"; wait "$orvane" 2>/dev/null || true
clients=$(grep -c '  Connected\.' "$work/prog/Clients.txt" || true)
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()

# --- VLC ----------------------------------------------------------------
vport=$(free_port)
vlc=$(start_vlc_wma "$work" "$work/music/list.m3u" "$vport")
pids+=($vlc)
players http "$vport" 10 v-http
sleep 2
read -r v_cpu v_rss < <(measure "$vlc")
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()

# --- the floor: FFmpeg's own WMA v2 encoder on the same files, in real time
ffmpeg -nostdin -loglevel error -re -f concat -safe 0 -i <(sed "s/^/file '/; s/$/'/" "$work/music/list.m3u") \
  -c:a wmav2 -b:a 128k -ar 44100 -ac 2 -f asf -y /dev/null &
floor=$!
pids+=($floor)
read -r f_cpu _ < <(measure "$floor")

echo "server broadcast, 128 kbit/s WMA, 10 players, ${seconds} s measured"
printf '  Orvane: %6.2f CPU s per minute, %6.1f MiB resident (%s MiB its own, the rest shared library code), main-thread 10 ms timer late by at most %s ms, %s clients connected\n' \
  "$o_cpu" "$o_rss" "$o_anon" "$late" "$clients"
printf '  VLC:    %6.2f CPU s per minute, %6.1f MiB resident\n' "$v_cpu" "$v_rss"
printf '  floor:  %6.2f CPU s per minute: FFmpeg decoding the files and encoding WMA v2 alone, no clients\n' "$f_cpu"
awk -v o="$o_cpu" -v v="$v_cpu" -v f="$f_cpu" 'BEGIN {
  printf "  CPU ratio Orvane/VLC: %.3f (aim: at most 0.25); floor/VLC: %.3f\n", o / v, f / v }'
