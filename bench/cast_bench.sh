#!/usr/bin/env bash
# Benchmark of the cast as a user runs it: the program (offscreen) casting
# play list 2 of real MP3 files at 128 kbit/s to its local server (Start
# brings it up), one listener, against two other source clients on the same
# files, each with one listener on an Icecast of the benchmark's own:
#   * ffmpeg -re decoding the files into "lame -r -x -s 44100 -b 128 - -"
#     piped into ezstream;
#   * Liquidsoap's output.icecast(%mp3(bitrate=128)).
# Printed: CPU seconds per minute of each (the program with its LAME child,
# and both shares apart: LAME's encode is the floor no source with this
# command line goes under), resident memory, and the ratios.
# The comparison peers come from "scripts/setup.sh --bench" (run here when
# they are missing); nothing of this is needed by the tests.
# Usage: bench/cast_bench.sh [seconds measured, default 60]
# BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if ! command -v ezstream >/dev/null || ! command -v liquidsoap >/dev/null; then
  bash "$root/scripts/setup.sh" --bench >/dev/null
fi
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target orvane sc_serv cast_bench_helper -j2 >/dev/null
export PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}"
exec python3 - "$build" "${1:-60}" <<'EOF'
import os, pwd, grp, shutil, signal, socket, subprocess, sys, tempfile, time
from benchlib import free_pair, listening, wait_listening

build, seconds = sys.argv[1], int(sys.argv[2])
warmup = 8
tick = os.sysconf("SC_CLK_TCK")
page = os.sysconf("SC_PAGE_SIZE")
tmp = tempfile.mkdtemp(prefix="cast_bench-")
os.chmod(tmp, 0o755)
password = "rosewood"


def stat(pid):
    try:
        s = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    f = s[s.rindex(")") + 2:].split()
    return {"ppid": int(f[1]), "cpu": (int(f[11]) + int(f[12])) / tick, "rss": int(f[21]) * page,
            "comm": s[s.index("(") + 1:s.rindex(")")]}

def tree(root_pid):
    """The process and its descendants, pid -> stat."""
    all_ = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            st = stat(int(d))
            if st: all_[int(d)] = st
    out, todo = {}, [root_pid]
    while todo:
        p = todo.pop()
        if p in all_ and p not in out:
            out[p] = all_[p]
            todo += [c for c, st in all_.items() if st["ppid"] == p]
    return out


def listener(url):
    # A listener that only receives; it retries until the mount is there.
    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--retry", "20", "--retry-delay", "1",
                             "--retry-all-errors", url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def measure(roots, groups):
    """CPU seconds per minute and resident memory over the measured span,
    per group: group name -> predicate on a process name."""
    time.sleep(warmup)
    def sample():
        procs = {}
        for r in roots:
            procs.update(tree(r))
        return procs
    a = sample(); t0 = time.time()
    time.sleep(seconds)
    b = sample(); t1 = time.time()
    res = {}
    for name, pred in groups.items():
        cpu = sum(b[p]["cpu"] - a[p]["cpu"] for p in b if p in a and pred(b[p]["comm"]))
        rss = sum(b[p]["rss"] for p in b if pred(b[p]["comm"]))
        res[name] = (cpu * 60.0 / (t1 - t0), rss / 2**20)
    res["_procs"] = sorted({b[p]["comm"] for p in b})
    return res

def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill(); p.wait()

# ---------------------------------------------------------------- files
music = os.path.join(tmp, "music"); os.mkdir(music)
files = []
for i, (f1, f2) in enumerate([(220, 330), (247, 370), (262, 392), (294, 440)]):
    path = os.path.join(music, f"track {i + 1}.mp3")
    expr = (f"0.25*sin(2*PI*{f1}*(1+0.01*sin(2*PI*5*t))*t)+0.12*sin(2*PI*{f2}*t)*(0.6+0.4*sin(2*PI*0.5*t))"
            f"|0.22*sin(2*PI*{f1 * 1.5}*t)+0.1*sin(2*PI*{f2 * 2}*t+1)")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc={expr}:s=44100:d=40", "-f", "lavfi", "-i",
                    "anoisesrc=color=pink:amplitude=0.04:d=40:r=44100", "-filter_complex",
                    "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0", "-ac", "2",
                    "-b:a", "192k", path], check=True)
    files.append(path)
with open(os.path.join(music, "list.m3u"), "w") as m3u:
    m3u.write("".join(f + "\n" for f in files))
with open(os.path.join(music, "concat.txt"), "w") as c:
    c.write("".join(f"file '{f}'\n" for f in files))

results = {}

# ---------------------------------------------------------------- the program
prog = os.path.join(tmp, "Orvane")
shutil.copytree(os.path.join(build, "Orvane"), prog)
port = free_pair()
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
helper = subprocess.Popen([os.path.join(build, "tests/cast_broadcast/cast_bench_helper"), prog, str(port),
                           str(warmup + seconds + 5)] + files, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=env, text=True)
if helper.stdout.readline().strip() != "ready":
    sys.exit("the program did not go on air")
lis = listener(f"http://127.0.0.1:{port}/")
r = measure([helper.pid], {"Orvane itself": lambda c: c != "lame", "its LAME": lambda c: c == "lame"})
stop(lis)
helper.wait(30)
results.update(r)
program_procs = r["_procs"]

# ---------------------------------------------------------------- an Icecast for the peers
ice_port = free_pair()
ice_dir = os.path.join(tmp, "icecast"); os.makedirs(os.path.join(ice_dir, "log"))
os.chmod(ice_dir, 0o755)
owner = ""
if os.geteuid() == 0:
    pw, gr = pwd.getpwnam("icecast2"), grp.getgrnam("icecast")
    os.chown(os.path.join(ice_dir, "log"), pw.pw_uid, gr.gr_gid)
    owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
config = os.path.join(ice_dir, "icecast.xml")
open(config, "w").write(f"""<icecast><limits><clients>20</clients><sources>4</sources></limits>
<authentication><source-password>{password}</source-password><admin-user>admin</admin-user>
<admin-password>{password}</admin-password></authentication><hostname>127.0.0.1</hostname>
<listen-socket><port>{ice_port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
<paths><basedir>{ice_dir}</basedir><logdir>{ice_dir}/log</logdir><webroot>/usr/share/icecast2/web</webroot>
<adminroot>/usr/share/icecast2/admin</adminroot></paths>
<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
<security><chroot>0</chroot>{owner}</security></icecast>""")
os.chmod(config, 0o644)
ice = subprocess.Popen(["icecast2", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if not wait_listening(ice_port):
    sys.exit("the benchmark's Icecast did not start")

# ---------------------------------------------------------------- ffmpeg | lame | ezstream
ez = os.path.join(tmp, "ezstream.xml")
open(ez, "w").write(f"""<ezstream><servers><server><name>default</name><protocol>HTTP</protocol>
<hostname>127.0.0.1</hostname><port>{ice_port}</port><password>{password}</password></server></servers>
<streams><stream><mountpoint>/ez</mountpoint><format>MP3</format></stream></streams>
<intakes><intake><type>stdin</type></intake></intakes></ezstream>""")
os.chmod(ez, 0o600)
ff = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-f", "concat", "-safe", "0",
                       "-i", os.path.join(music, "concat.txt"), "-f", "s16be", "-ar", "44100", "-ac", "2", "-"],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
lame = subprocess.Popen(["lame", "--quiet", "-r", "-x", "-s", "44100", "-b", "128", "-", "-"], stdin=ff.stdout,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
ezs = subprocess.Popen(["ezstream", "-c", ez], stdin=lame.stdout, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
ff.stdout.close(); lame.stdout.close()
lis = listener(f"http://127.0.0.1:{ice_port}/ez")
r = measure([ff.pid, lame.pid, ezs.pid], {"ffmpeg -re": lambda c: c == "ffmpeg", "lame": lambda c: c == "lame",
                                          "ezstream": lambda c: c == "ezstream"})
stop(lis)
for p in (ezs, lame, ff):
    stop(p)
results.update({"ez " + k: v for k, v in r.items()})

# ---------------------------------------------------------------- liquidsoap
liq = os.path.join(tmp, "cast.liq")
open(liq, "w").write(f"""settings.init.allow_root.set(true)
settings.log.stdout.set(false)
settings.log.file.set(false)
s = mksafe(playlist(mode="normal", reload_mode="never", "{os.path.join(music, 'list.m3u')}"))
output.icecast(%mp3(bitrate=128, samplerate=44100, stereo=true), host="127.0.0.1", port={ice_port},
               password="{password}", mount="/liq", s)
""")
lq = subprocess.Popen(["liquidsoap", liq], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
lis = listener(f"http://127.0.0.1:{ice_port}/liq")
r = measure([lq.pid], {"liquidsoap": lambda c: True})
stop(lis)
stop(lq)
results.update({"liq " + k: v for k, v in r.items()})
stop(ice)
shutil.rmtree(tmp, ignore_errors=True)

# ---------------------------------------------------------------- report
own, own_rss = results["Orvane itself"]
enc, enc_rss = results["its LAME"]
ez_parts = ["ffmpeg -re", "lame", "ezstream"]
ez_cpu = sum(results["ez " + k][0] for k in ez_parts)
ez_rss = sum(results["ez " + k][1] for k in ez_parts)
liq_cpu, liq_rss = results["liq liquidsoap"]
total = own + enc
print(f"Cast of play list 2 (4 MP3 files), 128 kbit/s, one listener each; {seconds} s measured after {warmup} s")
print(f"{'':34}{'CPU s/min':>10}{'RSS MiB':>10}")
print(f"{'Orvane with its LAME':34}{total:10.2f}{own_rss + enc_rss:10.1f}")
print(f"{'  Orvane itself':34}{own:10.2f}{own_rss:10.1f}")
print(f"{'  its LAME':34}{enc:10.2f}{enc_rss:10.1f}")
print(f"{'ffmpeg -re | lame -r -x | ezstream':34}{ez_cpu:10.2f}{ez_rss:10.1f}")
for k in ez_parts:
    print(f"{'  ' + k:34}{results['ez ' + k][0]:10.2f}{results['ez ' + k][1]:10.1f}")
print(f"{'liquidsoap output.icecast(%mp3)':34}{liq_cpu:10.2f}{liq_rss:10.1f}")
print()
def ratio(a, b):
    return a / b if b > 0 else float("nan")
print(f"Orvane with LAME / ezstream pipeline: {ratio(total, ez_cpu):.2f}  (aim: below 1)")
print(f"Orvane with LAME / Liquidsoap:        {ratio(total, liq_cpu):.2f}  (aim: at most 0.15)")
print(f"Orvane itself / its LAME:             {ratio(own, enc):.2f}  (aim: at most 0.25)")
print(f"(processes of the program's tree: {', '.join(program_procs)})")
EOF
