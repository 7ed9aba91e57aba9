#!/usr/bin/env bash
# Makes a folder tree of 20,000 files (audio and other files, a few levels
# deep, with a dot-folder) and times the play list editor's "Create" on it,
# then times "Create" on "/" (the whole machine: pseudo file systems are not
# entered, every folder is searched once) with its memory above rest.
#
#   bench/playlist_create.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"

cmake --build "$build" --target playlist_create_bench -j2 >/dev/null

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

# 20 artists x 10 albums x 100 files = 20,000 files; 3 of 4 are audio.
exts=(mp3 flac ogg jpg)
for a in $(seq -w 1 20); do
  for b in $(seq -w 1 10); do
    d="$tree/Artist $a/Album $b"
    mkdir -p "$d"
    names=()
    for t in $(seq -w 1 100); do
      names+=("$d/Track $t.${exts[$((10#$t % 4))]}")
    done
    touch "${names[@]}"
  done
done
mkdir -p "$tree/.cache" && touch "$tree/.cache/skipped.mp3"
echo "tree: $(find "$tree" -type f | wc -l) files in $tree"

QT_QPA_PLATFORM=offscreen "$build/tests/playlists/playlist_create_bench" "$tree" "$runs"

echo
echo "Create on /:"
QT_QPA_PLATFORM=offscreen "$build/tests/playlists/playlist_create_bench" / 1 --create-only
