#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Orvane needs.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config ninja-build
  # Qt 6 widgets, network and test
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
  # audio engine
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libshout3-dev libcurl4-openssl-dev
  # loudness measurement (EBU R128) and tag reading
  libebur128-dev libtag1-dev
  # add-ons
  libflac-dev libwavpack-dev libopusfile-dev libfluidsynth-dev timgm6mb-soundfont
  # X11 helpers (tray area sweep, window lookup)
  libx11-dev
  # peers the program runs
  lame icecast2
  # packaging: the Debian package's checks
  lintian appstream desktop-file-utils libxml2-utils librsvg2-bin
  # fonts close to the original metrics
  fonts-liberation2
  # tests: GoogleTest, real peers, virtual display, tray host
  googletest libgtest-dev python3 ffmpeg xvfb xauth x11-utils xdotool trayer imagemagick
  # tests: a plain-HTTP ASF player besides FFmpeg (souphttpsrc, asfdemux, avdec_wmav2)
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav
  # tests: a window manager to minimise and restore under the virtual display
  openbox
  clang libclang-rt-14-dev
)

# --bench: also the peers that the benchmarks compare against (never needed
# to build or test).
BENCH_PACKAGES=(vlc-bin vlc-plugin-base ezstream liquidsoap)
for arg in "$@"; do
  case "$arg" in
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "icecast2 icecast2/icecast-setup boolean false" | debconf-set-selections
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
