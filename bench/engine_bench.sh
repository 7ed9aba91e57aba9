#!/usr/bin/env bash
# Benchmark of the audio engine: decoding speed of MP3, Ogg Vorbis and FLAC
# (through its add-on) as a multiple of real time on one core; the engine's
# own CPU share while one cast plays (LAME to a real Icecast 2, LAME's CPU not
# counted); the resident memory of the process during that cast.
# Usage: bench/engine_bench.sh [seconds of cast measurement, default 20]
# BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
targets=(audio_engine_bench)
if cmake --build "$build" --target help 2>/dev/null | grep -q '^bassflac'; then targets+=(bassflac); fi
cmake --build "$build" --target "${targets[@]}" -j2 >/dev/null
# One core, as the figures are meant.
exec taskset -c 0 "$build/tests/audio_engine/audio_engine_bench" "${1:-20}"
