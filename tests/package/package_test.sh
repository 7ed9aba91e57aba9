#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks it with lintian,
# unpacks it into a scratch root, and runs the installed program there
# offscreen as an ordinary user: its files must go to that user's data folder,
# Settings.ini private (0600), and nothing may be written into the installed
# folder. As root (CI), the user is nobody; a second run as the invoking user
# (root there) must not write into the installed folder either.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
fail() { echo "FAIL: $*"; exit 1; }

# --- the package --------------------------------------------------------
(cd "$build_dir" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/orvane_*.deb)
echo "package: $deb"

lintian_status=0
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log" || [ "$lintian_status" -ne 0 ]; then fail "lintian reports errors"; fi

depends=$(dpkg-deb -f "$deb" Depends)
for needed in lame icecast2 timgm6mb-soundfont libqt6widgets6 libavcodec libshout3 libcurl libflac libwavpack1 \
              libopusfile0 libfluidsynth3; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
for test_tool in googletest gtest xvfb xdotool imagemagick trayer openbox 'ffmpeg[ ,]' 'ffmpeg$' clang; do
  if grep -Eq "(^|[ ,])$test_tool" <<<"$depends"; then fail "Depends names the test tool $test_tool: $depends"; fi
done

root=$work/root
dpkg -x "$deb" "$root"
lib=$root/usr/lib/orvane
for f in orvane Plug-ins/bassflac.so Plug-ins/bassmidi.so Plug-ins/bassopus.so Plug-ins/basswv.so SHOUTcast/sc_serv; do
  [ -f "$lib/$f" ] || fail "missing /usr/lib/orvane/$f"
done
[ -x "$lib/orvane" ] && [ -x "$lib/SHOUTcast/sc_serv" ] || fail "programs not executable"
[ "$(readlink -f "$root/usr/bin/orvane")" = "$(readlink -f "$lib/orvane")" ] || fail "/usr/bin/orvane does not lead to the program"

desktop=$root/usr/share/applications/org.orvane.Orvane.desktop
desktop-file-validate "$desktop" || fail "desktop entry invalid"
grep -qx 'Categories=AudioVideo;Audio;' "$desktop" || fail "desktop entry categories"
grep -qx 'Icon=orvane' "$desktop" || fail "desktop entry icon"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.orvane.Orvane.metainfo.xml" || fail "AppStream metadata"
for size in 16 22 24 32 48 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/orvane.png
  [ "$(identify -format '%wx%h' "$png" 2>/dev/null)" = "${size}x${size}" ] || fail "icon $png is not ${size}x${size}"
done
svg=$root/usr/share/icons/hicolor/scalable/apps/orvane.svg
xmllint --noout "$svg" || fail "icon SVG is not well-formed"
# The SVG is the same drawing as the PNGs (drawn by the program's code): rendered
# at their sizes, they differ only by anti-aliasing (RMSE below 3 %; a wrong
# colour or a mirrored wave gives over 10 %).
for size in 64 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/svg-$size.png" || fail "cannot render the SVG icon"
  rmse=$(compare -metric RMSE "$work/svg-$size.png" "$root/usr/share/icons/hicolor/${size}x${size}/apps/orvane.png" \
           null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p' || true)
  [ -n "$rmse" ] || fail "cannot compare the icons"
  awk -v r="$rmse" 'BEGIN { exit !(r < 0.03) }' || fail "SVG icon differs from the ${size}px PNG (RMSE $rmse)"
  echo "icon ${size}px: SVG and PNG differ by RMSE $rmse"
done

# --- the installed program as an ordinary user ----------------------------
snapshot() { (cd "$root" && find . -printf '%p %y %s %m %U %T@\n' | sort); }
snapshot >"$work/before"

# run_installed NAME HOME [setpriv arguments...]: starts /usr/bin/orvane of the
# scratch root offscreen with a clean environment, waits until it handles
# SIGTERM, ends it with SIGTERM, and checks its exit.
run_installed() {
  local name=$1 home=$2; shift 2
  local log=$work/$name.log
  "$@" env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
    "$root/usr/bin/orvane" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  # Ready when its SIGTERM handler is in place (bit 15 of SigCgt).
  local ready=""
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    local caught
    caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    if [ -n "$caught" ] && (( (16#$caught >> 14) & 1 )); then ready=1; break; fi
    sleep 0.05
  done
  [ -n "$ready" ] || { cat "$log"; fail "$name: the program did not start"; }
  kill -TERM "$pid"
  local status=0
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && { cat "$log"; fail "$name: did not end on SIGTERM"; }
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$log"; fail "$name: exit status $status"; }
  cat "$log"
}

# check_home NAME HOME UID: the program's files are in HOME's data folder.
check_home() {
  local name=$1 home=$2 uid=$3
  local data=$home/.local/share/Orvane
  [ -f "$data/Settings.ini" ] || fail "$name: no $data/Settings.ini"
  [ "$(stat -c %a "$data/Settings.ini")" = 600 ] || fail "$name: Settings.ini has mode $(stat -c %a "$data/Settings.ini")"
  [ "$(stat -c %u "$data/Settings.ini")" = "$uid" ] || fail "$name: Settings.ini not owned by user $uid"
  [ "$(stat -c %a "$data")" = 700 ] || fail "$name: $data has mode $(stat -c %a "$data")"
  [ -d "$data/PlayLists" ] || fail "$name: no PlayLists folder in $data"
  grep -q "settings, logs and play lists in $data" "$work/$name.log" || fail "$name: the folder used is not named at start"
}

if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  uid=$(id -u nobody)
  gid=$(id -g nobody)
  home1=$work/home-nobody
  mkdir "$home1"
  chown "$uid:$gid" "$home1"
  run_installed first "$home1" setpriv --reuid="$uid" --regid="$gid" --clear-groups
else
  user=$(id -un)
  uid=$(id -u)
  home1=$work/home-first
  mkdir "$home1"
  run_installed first "$home1"
fi
check_home first "$home1" "$uid"
echo "first run as $user: files in $home1/.local/share/Orvane"

# A second user (here: the invoking user with a home of its own; root in CI,
# who could write into the installed folder) gets a separate set of files.
home2=$work/home-second
mkdir "$home2"
run_installed second "$home2"
check_home second "$home2" "$(id -u)"
cmp -s "$home1/.local/share/Orvane/Settings.ini" "$home2/.local/share/Orvane/Settings.ini" \
  || fail "the two users' settings differ although both ran with defaults"

snapshot >"$work/after"
diff "$work/before" "$work/after" || fail "the program wrote into the installed folder"

# The installed launcher started by hand keeps its configuration and logs in
# the user's data folder too (a broken configuration there: it says why in
# its log there and ends, without opening any port).
server_home=$home2/.local/share/Orvane/SHOUTcast
mkdir -p "$server_home"
echo '<icecast>' >"$server_home/icecast.xml"
sc_status=0
env -i HOME="$home2" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen timeout 20 "$lib/SHOUTcast/sc_serv" \
  >"$work/sc_serv.log" 2>&1 || sc_status=$?
[ "$sc_status" -eq 1 ] || { cat "$work/sc_serv.log"; fail "sc_serv exit status $sc_status"; }
grep -q "sc_serv starting in $server_home" "$server_home/logs/sc_serv.log" \
  || { cat "$work/sc_serv.log"; fail "sc_serv did not use $server_home"; }
snapshot >"$work/after-server"
diff "$work/before" "$work/after-server" || fail "sc_serv wrote into the installed folder"

echo "package: lintian without errors; installed program kept every file in the users' data folders"
