#!/usr/bin/env bash
# How soon the local SHOUTcast server is ready after Orvane starts it: the
# launcher is started (as Orvane does, detached, in its own folder) on free
# ports, and the time until Icecast listens on the SHOUTcast source port is
# taken from /proc/net/tcp (without connecting: Icecast 2.4 may crash on a
# connection in its first moments). Then, at 200 ms after the start (what
# Orvane waits), one source logs in, as the cast does; its answer must be OK2.
# Also the time a SIGTERM takes to end launcher and Icecast.
# Usage: bench/sc_serv_ready.sh [runs, default 20]
# BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target sc_serv -j2 >/dev/null
export PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}"
exec python3 - "$build/Orvane/SHOUTcast/sc_serv" "${1:-20}" <<'EOF'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time
from benchlib import free_pair, listening, wait_listening

launcher, runs = sys.argv[1], int(sys.argv[2])



def login(port, timeout):
    s = socket.socket(); s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port + 1)); s.sendall(b"rosewood\r\n")
        return s.recv(64)
    except OSError:
        return b""
    finally:
        s.close()

owner = ""
if os.geteuid() == 0:
    owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
env.pop("DISPLAY", None)
ready, answers, stops, ok = [], [], [], 0
for run in range(runs):
    folder = tempfile.mkdtemp(prefix="sc_serv_bench-")
    os.chmod(folder, 0o755)
    server = os.path.join(folder, "SHOUTcast"); os.mkdir(server)
    shutil.copy(launcher, server)
    port = free_pair()
    with open(os.path.join(server, "icecast.xml"), "w") as c:
        c.write(f"""<icecast><hostname>localhost</hostname>
<authentication><source-password>rosewood</source-password><admin-user>admin</admin-user>
<admin-password>rosewood</admin-password></authentication>
<listen-socket><port>{port}</port><shoutcast-mount>/</shoutcast-mount></listen-socket>
<paths><basedir>/usr/share/icecast2</basedir><logdir>logs</logdir>
<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
<security><chroot>0</chroot>{owner}</security></icecast>
""")
    t0 = time.monotonic()
    p = subprocess.Popen([os.path.join(server, "sc_serv")], cwd=server, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t_listen = None
    while time.monotonic() - t0 < 0.2:
        if t_listen is None and listening(port + 1):
            t_listen = time.monotonic() - t0
        time.sleep(0.001)
    t1 = time.monotonic()
    answer = login(port, 1.0)
    answers.append((time.monotonic() - t1) * 1000)
    if answer.startswith(b"OK2"):
        ok += 1
    if t_listen is not None:
        ready.append(t_listen * 1000)
    t2 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    code = p.wait(10)
    stops.append((time.monotonic() - t2) * 1000)
    if code != 0:
        print(f"run {run}: launcher exit code {code}")
    shutil.rmtree(folder, ignore_errors=True)

def show(name, values):
    if values:
        print(f"{name}: median {statistics.median(values):.1f} ms, max {max(values):.1f} ms")
show("Icecast listening after the launcher's start", ready)
print(f"listening within 200 ms: {len(ready)} of {runs} runs")
show("OK2 answer to the login at 200 ms", answers)
print(f"source accepted at 200 ms, first try: {ok} of {runs} runs")
show("SIGTERM to launcher gone", stops)
EOF
