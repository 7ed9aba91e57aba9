# Shared pieces of the station benchmarks (sourced, not run).
# Needs: root (the program folder's default local server, VLC run as nobody),
# ffmpeg, python3.

bench_clk=$(getconf CLK_TCK)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# CPU ticks of a process and, with "tree", of its children too (LAME).
cpu_ticks() {
  local total=0 p
  for p in $1 $([ "${2:-}" = tree ] && pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }
wait_port() { for _ in $(seq 150); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# make_music <folder> <list.m3u> <seconds> <base Hz>...: MP3 files as LAME
# makes them, each a chord over soft noise (never silent, so a gap in what a
# listener hears shows), and an m3u of them.
make_music() {
  local dir=$1 list=$2 secs=$3 f i=0
  shift 3
  mkdir -p "$dir"
  : > "$list"
  for f in "$@"; do
    i=$((i + 1))
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=f=$f:d=$secs" -f lavfi -i "sine=f=$((f * 5 / 4)):d=$secs" \
      -f lavfi -i "anoisesrc=d=$secs:c=pink:a=0.03" -filter_complex "amix=inputs=3,aformat=channel_layouts=stereo" \
      -ar 44100 -c:a libmp3lame -b:a 192k "$dir/track$i-$f.mp3"
    echo "$dir/track$i-$f.mp3" >> "$list"
  done
  chmod -R a+rX "$dir"
}

# write_settings <Settings.ini> <server port> [cast server]
write_settings() {
  {
    printf '128000\r\n/\r\n%s\r\n%s\r\nrosewood\r\nRadio Stream\r\n\r\n\r\n\r\n0\r\n1\r\n128\r\n' "$2" "${3:-127.0.0.1:8000}"
    for _ in $(seq 20); do printf '0\r\n'; done
  } > "$1"
}

# start_vlc_wma <work dir> <list.m3u> <port>: VLC's WMA server on the files,
# as an unprivileged user (VLC refuses root); prints VLC's process id.
start_vlc_wma() {
  mkdir -p "$1/vlchome"
  chown nobody "$1/vlchome"
  runuser -u nobody -- env HOME="$1/vlchome" cvlc -q --no-video --loop --sout-keep "$2" \
    --sout "#transcode{acodec=wma2,ab=128,channels=2,samplerate=44100}:http{mux=asfh,dst=:$3/}" \
    >"$1/vlc.log" 2>&1 &
  wait_port "$3" || { echo "VLC did not open port $3" >&2; cat "$1/vlc.log" >&2; return 1; }
  pgrep -n -u nobody vlc
}
