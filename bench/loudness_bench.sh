#!/usr/bin/env bash
# Benchmark of even loudness and tag titles: loudness measurement speed on MP3
# files as a multiple of real time on one core (aim: 200x or more), the time
# to read a file's tags (aim: under 1 ms), and the CPU a stream's gain adds to
# a broadcast (aim: under 1 % of the broadcast's own).
# Usage: bench/loudness_bench.sh [seconds per test file, default 60]
# BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target loudness_bench -j2 >/dev/null
# One core, as the figures are meant.
exec taskset -c 0 "$build/tests/audio_engine/loudness_bench" "${1:-60}"
