#!/usr/bin/env bash
# Builds Orvane (scripts/build.sh) and its Debian package; prints the path of
# the .deb. Install it with: sudo apt install ./build/orvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >&2
cd build
cpack -G DEB >&2
deb=$(ls -t "$PWD"/orvane_*.deb | head -n 1)
echo "$deb"
