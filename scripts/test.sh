#!/usr/bin/env bash
# Builds everything and runs every test (units, window tests offscreen, and
# real-peer tests against LAME, Icecast 2 and FFmpeg). Packages come from
# scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 "$@"
