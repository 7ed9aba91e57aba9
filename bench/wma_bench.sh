#!/usr/bin/env bash
# Benchmark of the WMA network server: CPU of encoding and serving 128 kbit/s
# to ten players on loopback against ffmpeg's encode of the same audio, the
# memory per connected client and the time to a client's first audio byte.
# Usage: bench/wma_bench.sh [seconds of measurement, default 20]
# BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target wma_bench_server -j2 >/dev/null
exec "$build/tests/wma/wma_bench_server" "${1:-20}"
