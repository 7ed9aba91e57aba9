#!/usr/bin/env bash
# Configures and builds Orvane, its add-ons, its local server launcher and its
# tests into build/. The program folder is build/Orvane.
set -euo pipefail
cd "$(dirname "$0")/.."
build_type=${ORVANE_BUILD_TYPE:-RelWithDebInfo}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ -f build/CMakeCache.txt ] && ! grep -q "CMAKE_BUILD_TYPE:STRING=$build_type" build/CMakeCache.txt; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
fi
[ -f build/CMakeCache.txt ] || cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type"
cmake --build build -j"$(nproc)"
