#!/usr/bin/env bash
# The server broadcast's listeners while the cast starts with the local
# server, reconnects to an address that never answers, and rides out its
# Icecast killed: main-thread lateness and the longest stall a WMA player
# hears (bench/onair_bench.py). Runs in a network namespace of its own, so
# the local server's port 8000 is free whatever runs on the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${ORVANE_BENCH_NETNS:-}" ]; then
  bash "$root/scripts/build.sh" >/dev/null
  exec unshare -n env ORVANE_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
exec python3 "$root/bench/onair_bench.py" "$@"
