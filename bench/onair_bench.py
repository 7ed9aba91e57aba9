#!/usr/bin/env python3
"""How the server broadcast's listeners fare while the cast goes through its
hard moments, measured on the real program (offscreen, started as an
unattended station) in a network namespace of its own:

  (a) the cast starts together with the local server it brings up;
  (b) the cast's server dies and its address then never answers (a socket
      that listens but never accepts), with Auto-reconnect on;
  (c) the local server's Icecast is killed and the cast brings it back.

For each it prints the worst lateness of the main thread's 10 ms timer
(QT_LOGGING_RULES orvane.timing.debug) during the scenario and the longest
stall a WMA listener hears: a player that buffers one second before it starts
and then plays in real time, fed by FFmpeg decoding the stream as it arrives.

Run through bench/onair_bench.sh (builds, then re-runs this inside
`unshare -n`). Aim: lateness under 20 ms, stall 0 ms.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_pair, wait_listening  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, "build", "Orvane")
RATE = 8000          # the listener decodes to mono 8 kHz: plenty to time arrivals
PREBUFFER = 1.0      # seconds a player buffers before it starts


def make_music(folder, listfile, seconds, bases):
    os.makedirs(folder, exist_ok=True)
    with open(listfile, "w") as m3u:
        for i, f in enumerate(bases, 1):
            out = os.path.join(folder, f"track{i}-{f}.mp3")
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                            "-f", "lavfi", "-i", f"sine=f={f}:d={seconds}",
                            "-f", "lavfi", "-i", f"anoisesrc=d={seconds}:c=pink:a=0.03",
                            "-filter_complex", "amix=inputs=2,aformat=channel_layouts=stereo",
                            "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k", out], check=True)
            m3u.write(out + "\n")


def write_settings(path, port, cast_server, password):
    lines = ["128000", "/", str(port), cast_server, password, "Radio Stream", "", "", "", "0", "1", "128"]
    lines += ["0"] * 20
    with open(path, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))


class Listener:
    """A WMA player: FFmpeg decodes the stream; the arrival of each chunk is
    timed, and a player with a one-second buffer is simulated on it."""

    def __init__(self, url):
        self.arrivals = []  # (wall time, seconds of audio received so far)
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-fflags", "nobuffer",
                                      "-i", url, "-ac", "1", "-ar", str(RATE), "-f", "s16le", "pipe:1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        total = 0
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            total += len(chunk)
            self.arrivals.append((time.monotonic(), total / (2.0 * RATE)))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.thread.join(2)


def player_stall(arrivals, since):
    """A player that starts once PREBUFFER seconds have come, then plays in
    real time and waits whenever its buffer runs dry. Returns the longest wait
    that begins at or after `since` (wall time), and the audio received."""
    start = None
    stalled = 0.0
    longest = 0.0
    have = 0.0
    for t, audio in arrivals:
        if start is None:
            have = audio
            if audio >= PREBUFFER:
                start = t
            continue
        runs_out = start + stalled + have  # when the audio received so far is played out
        if t > runs_out:
            wait = t - runs_out
            stalled += wait
            if runs_out >= since:
                longest = max(longest, wait)
        have = audio
    return longest, have


class Program:
    def __init__(self, work, args):
        self.lines = []  # (wall time, stderr line)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QT_LOGGING_RULES="orvane.timing.debug=true")
        self.proc = subprocess.Popen([os.path.join(work, "prog", "orvane")] + args, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def lateness(self, since, until):
        """The worst lateness in the probe's reports that cover [since, until]
        (each report covers the ten seconds before it)."""
        worst = 0
        for t, line in self.lines:
            if "late by at most" in line and since <= t <= until + 10.5:
                worst = max(worst, int(line.split("late by at most")[1].split()[0]))
        return worst

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.thread.join(2)

    def log(self):
        return "\n".join(line for _, line in self.lines[-30:])


def icecast_of(work):
    """The Icecast processes that run in a folder under the work folder (the
    local server's; the launcher detaches its server from the program)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            args = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if args and os.path.basename(args[0]).startswith(b"icecast") and cwd.startswith(work):
            found.append(int(entry))
    return found


def wait_for(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def mount_up(port, mount):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /status-json.xsl HTTP/1.0\r\n\r\n")
            s.settimeout(2)
            data = b""
            while len(data) < 1 << 20:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return f'/{mount}"'.replace("//", "/").encode() in data or (mount == "" and b'"listenurl"' in data)
    except OSError:
        return False


def start_icecast(work, port, password):
    ice = os.path.join(work, "icecast")
    os.makedirs(os.path.join(ice, "log"), exist_ok=True)
    owner = ""
    if os.getuid() == 0:
        import grp
        import pwd
        pw, gr = pwd.getpwnam("icecast2"), grp.getgrnam("icecast")
        os.chown(os.path.join(ice, "log"), pw.pw_uid, gr.gr_gid)
        owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
    config = os.path.join(ice, "icecast.xml")
    with open(config, "w") as f:
        f.write(f"""<icecast><limits><clients>20</clients><sources>4</sources><source-timeout>3</source-timeout></limits>
<authentication><source-password>{password}</source-password><admin-user>admin</admin-user>
<admin-password>{password}</admin-password></authentication><hostname>127.0.0.1</hostname>
<listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<paths><basedir>{ice}</basedir><logdir>{ice}/log</logdir><webroot>/usr/share/icecast2/web</webroot>
<adminroot>/usr/share/icecast2/admin</adminroot></paths>
<logging><errorlog>-</errorlog><loglevel>1</loglevel></logging>
<security><chroot>0</chroot>{owner}</security></icecast>""")
    proc = subprocess.Popen(["icecast2", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(port):
        raise SystemExit(f"icecast did not listen on {port}")
    return proc


def report(name, prog, listener, since, until):
    # The probe's next report covers the end of the scenario.
    wait_for(lambda: any(t >= until and "late by at most" in line for t, line in prog.lines), 12)
    late = prog.lateness(since, until)
    stall, heard = player_stall(listener.arrivals, since)
    print(f"  {name:58} lateness {late:4d} ms   WMA stall {stall * 1000:6.0f} ms   ({heard:5.1f} s heard)")
    return late, stall


def scenario_a(work, lists):
    wma = free_pair()
    home = os.path.join(work, "prog")
    write_settings(os.path.join(home, "Settings.ini"), wma, "127.0.0.1:8000", "rosewood")
    t0 = time.monotonic()
    prog = Program(work, ["--server-list", lists[0], "--cast-list", lists[1], "--start-server", "--start-cast"])
    # The player tunes in as soon as the server listens, before the cast is up.
    if not wait_for(lambda: wait_listening(wma, 0.05), 15):
        prog.end()
        raise SystemExit("no WMA server:\n" + prog.log())
    listener = Listener(f"http://127.0.0.1:{wma}/")
    ok = wait_for(lambda: mount_up(8000, ""), 20)
    time.sleep(10)
    until = time.monotonic()
    listener.stop()
    result = report("(a) cast starts with the local server" + ("" if ok else " [cast never came up]"),
                    prog, listener, t0, until)
    prog.end()
    return result


def scenario_b(work, lists):
    wma = free_pair()
    ice_port = free_pair()
    home = os.path.join(work, "prog")
    write_settings(os.path.join(home, "Settings.ini"), wma, f"127.0.0.1:{ice_port}/live", "benchpass")
    ice = start_icecast(work, ice_port, "benchpass")
    prog = Program(work, ["--server-list", lists[0], "--cast-list", lists[1], "--start-server", "--start-cast"])
    if not wait_for(lambda: mount_up(ice_port, "live"), 20):
        prog.end(); ice.kill()
        raise SystemExit("(b) the cast did not reach its server:\n" + prog.log())
    listener = Listener(f"http://127.0.0.1:{wma}/")
    # Past the next report of the timing probe, so that the one covering the
    # event covers nothing of the start.
    time.sleep(11)
    t0 = time.monotonic()
    ice.kill()
    ice.wait()
    # The address now takes connections into a backlog that nobody accepts.
    hole = socket.socket()
    hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    hole.bind(("127.0.0.1", ice_port))
    hole.listen(0)
    time.sleep(30)
    until = time.monotonic()
    listener.stop()
    result = report("(b) reconnecting to an address that never answers", prog, listener, t0, until)
    prog.end()
    hole.close()
    return result


def scenario_c(work, lists):
    wma = free_pair()
    home = os.path.join(work, "prog")
    write_settings(os.path.join(home, "Settings.ini"), wma, "127.0.0.1:8000", "rosewood")
    prog = Program(work, ["--server-list", lists[0], "--cast-list", lists[1], "--start-server", "--start-cast"])
    if not wait_for(lambda: mount_up(8000, ""), 20):
        prog.end()
        raise SystemExit("(c) the cast did not reach the local server:\n" + prog.log())
    listener = Listener(f"http://127.0.0.1:{wma}/")
    # Past the next report of the timing probe, so that the one covering the
    # event covers nothing of the start.
    time.sleep(11)
    icecasts = icecast_of(work)
    if not icecasts:
        prog.end()
        raise SystemExit(f"(c) no Icecast of the program's home found (program exit {prog.proc.poll()}):\n" + prog.log())
    t0 = time.monotonic()
    for p in icecasts:
        os.kill(p, signal.SIGKILL)
    gone = wait_for(lambda: not mount_up(8000, ""), 10)
    back = gone and wait_for(lambda: mount_up(8000, ""), 40)
    time.sleep(5)
    until = time.monotonic()
    listener.stop()
    result = report("(c) Icecast killed and brought back" + ("" if back else " [cast never came back]"),
                    prog, listener, t0, until)
    prog.end()
    return result


def main():
    work = tempfile.mkdtemp(prefix="onair-bench-")
    os.chmod(work, 0o755)
    try:
        home = os.path.join(work, "prog")
        shutil.copytree(PROGRAM, home, symlinks=True)
        for f in ("Settings.ini", "Clients.txt", "ClientsSHC.txt", "PlayedSongs.txt", "SHOUTcast/icecast.xml"):
            try:
                os.remove(os.path.join(home, f))
            except OSError:
                pass
        lists = [os.path.join(work, "list1.m3u"), os.path.join(work, "list2.m3u")]
        make_music(os.path.join(work, "music1"), lists[0], 60, [220, 330])
        make_music(os.path.join(work, "music2"), lists[1], 60, [440, 550])
        os.chmod(work, 0o755)
        subprocess.run(["chmod", "-R", "a+rX", work])
        print("scenario                                                    main thread        WMA listener")
        which = sys.argv[1:] or ["a", "b", "c"]
        scenarios = {"a": scenario_a, "b": scenario_b, "c": scenario_c}
        results = [scenarios[w](work, lists) for w in which]
        late = max(r[0] for r in results)
        stall = max(r[1] for r in results)
        print(f"worst: lateness {late} ms (aim: under 20), stall {stall * 1000:.0f} ms (aim: 0)")
    finally:
        if os.environ.get("KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
