// The engine's benchmark (driven by bench/engine_bench.sh; not a test):
//  1. decoding speed of MP3, Ogg Vorbis and FLAC (through its add-on when
//     built) as a multiple of real time on one core;
//  2. the engine's own CPU share (LAME not counted) while one cast plays to
//     a real Icecast 2;
//  3. the resident memory of the process during that cast.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "IcecastServer.h"
#include "audio/Engine.h"
#include "support/AudioFixtures.h"

using namespace audio;
using namespace fixtures;

namespace {

// CPU time of the calling thread only, so decodeSpeed counts its own decoding and not other engine
// threads.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system CPU of this process; seconds and microseconds are summed separately then
// joined, and waited-for children are not included.
double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// VmRSS from /proc/self/status, in kB as the kernel writes it; -1 when the line is missing.
long rssKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// CPU seconds of each thread of this process, by name.
std::map<std::string, double> threadCpu()
{
    std::map<std::string, double> out;
    // Clock ticks per second, to turn the stat tick counts into seconds.
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        // Skips the . and .. entries.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // A thread name sits in parentheses and may hold spaces or ')', so the last ')' ends it.
        auto open = line.find('('), close = line.rfind(')');
        std::string name = line.substr(open + 1, close - open - 1);
        // close + 2 skips ") ", so the first field read is field 3.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double ticks = 0;
        // Fields 14 and 15 of stat are user and system time in ticks.
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::atof(field.c_str());
        // += because threads may share a name; their times are summed.
        out[name] += ticks / tick;
    }
    closedir(d);
    return out;
}

// Music-like material: a chord over pink noise, so that codecs have work.
std::string makeMaterial(const std::string& dir, const std::string& name, double seconds)
{
    // Mixes pink noise at amplitude 0.2 with a 220/330/440 Hz chord into stereo 44100 Hz, with a
    // 300000 ms limit on ffmpeg; returns empty on failure, which decodeSpeed skips.
    const std::string path = dir + "/" + name;
    RunResult r = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=" + std::to_string(seconds),
                       "-f", "lavfi", "-i",
                       "aevalsrc=0.2*sin(2*PI*220*t)+0.15*sin(2*PI*330*t)+0.1*sin(2*PI*440*t):s=44100:d=" +
                           std::to_string(seconds),
                       "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo", "-ar", "44100",
                       path},
                      300000);
    if (r.exitCode != 0) {
        std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), r.err.c_str());
        return {};
    }
    return path;
}

// Decodes the whole file on this thread and prints seconds of audio per CPU second.
void decodeSpeed(Engine& engine, const std::string& label, const std::string& path)
{
    if (path.empty()) return;
    HSTREAM s = engine.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!s) {
        std::printf("  %-10s cannot open (error %d)\n", label.c_str(), engine.BASS_ErrorGetCode());
        return;
    }
    std::vector<char> buf(28000);
    std::uint64_t bytes = 0;
    const double cpu0 = threadCpuSeconds();
    for (;;) {
        DWORD got = engine.BASS_ChannelGetData(s, buf.data(), DWORD(buf.size()));
        // BASS_DATA_ERROR is the only exit from this loop.
        if (got == BASS_DATA_ERROR) break;
        bytes += got;
    }
    const double cpu = threadCpuSeconds() - cpu0;
    // Bytes to seconds at 4 bytes per frame and 44100 Hz: 17,640,000 bytes is 100 s.
    const double audio = double(bytes) / (44100.0 * 4);
    std::printf("  %-10s %6.1f s of audio in %6.3f s of CPU: %7.0fx real time\n", label.c_str(), audio, cpu,
                cpu > 0 ? audio / cpu : 0.0);
    engine.BASS_StreamFree(s);
}

}  // namespace

int main(int argc, char** argv)
{
    // Optional first argument: the cast's length in seconds, 20 by default.
    const double castSeconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    TempDir dir;
    Engine engine;
    if (!engine.BASS_Init(-1, 44100, 0, nullptr, nullptr)) return 1;

    std::printf("Decoding speed (one thread, 44100 Hz stereo out):\n");
    // 120 s of material from which each codec's file is encoded.
    const std::string wav = makeMaterial(dir.path(), "material.wav", 120);
    auto encodeTo = [&](const std::string& name, std::vector<std::string> codec) {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", wav};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(dir.file(name));
        // Empty on ffmpeg failure, so decodeSpeed skips that codec.
        return run(args, 300000).exitCode == 0 ? dir.file(name) : std::string();
    };
    decodeSpeed(engine, "MP3", encodeTo("m.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}));
    decodeSpeed(engine, "Ogg Vorbis", encodeTo("m.ogg", {"-c:a", "libvorbis", "-q:a", "5"}));
    const std::string flacAddon = std::string(ORVANE_PROGRAM_DIR) + "/Plug-ins/bassflac.so";
    struct stat st {};
    // FLAC is measured only when the add-on file exists and loads.
    if (::stat(flacAddon.c_str(), &st) == 0 && engine.BASS_PluginLoad(flacAddon.c_str(), 0)) {
        decodeSpeed(engine, "FLAC", encodeTo("m.flac", {"-c:a", "flac"}));
    } else {
        std::printf("  FLAC       (the FLAC add-on is not built: %s)\n", flacAddon.c_str());
    }

    std::printf("\nOne cast (LAME at 128 kbit/s to Icecast 2 on loopback), %.0f s:\n", castSeconds);
    enginetest::IcecastServer ice;
    // 5 s longer than the cast so the track outlasts the 1 s settle and the measured span.
    const std::string track = encodeTo("cast.mp3", {"-t", std::to_string(castSeconds + 5), "-c:a", "libmp3lame"});
    HSTREAM s = engine.BASS_StreamCreateFile(false, track.c_str(), 0, 0, 0);
    // BIGEND output paired with lame's -x, the pairing the LAME test shows gives the true signal.
    HENCODE enc = engine.BASS_Encode_Start(s, "lame -r -x -s 44100 -b 128 -", BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND);
    if (!s || !enc ||
        !engine.BASS_Encode_CastInit(enc, (ice.address() + "/bench").c_str(), ice.password().c_str(), "audio/mpeg",
                                     "Bench", "", "", "", nullptr, 128, false)) {
        std::printf("  cannot start the cast (error %d)\n", engine.BASS_ErrorGetCode());
        return 1;
    }
    engine.BASS_ChannelPlay(s, true);
    engine.BASS_ChannelSetAttribute(s, BASS_ATTRIB_VOL, 0.0f);
    StreamRecorder listener(ice.url("/bench"), dir.file("heard.raw"), "mp3");
    sleepMs(1000);  // settle: LAME started, listener connected
    // Baselines are taken after settling, so start-up is not counted.
    const double cpu0 = processCpuSeconds();
    const auto threads0 = threadCpu();
    const long long t0 = nowMs();
    long peakRss = 0;
    // RSS sampled once a second; only the peak is reported.
    while (nowMs() - t0 < castSeconds * 1000) {
        sleepMs(1000);
        peakRss = std::max(peakRss, rssKiB());
    }
    const double wall = double(nowMs() - t0) / 1000.0;
    const double cpu = processCpuSeconds() - cpu0;
    auto threads = threadCpu();
    // Read before Stop: whether the encoder lasted the whole cast.
    const bool active = engine.BASS_Encode_IsActive(enc) == BASS_ACTIVE_PLAYING;
    engine.BASS_Encode_Stop(enc);
    rusage children{};
    // RUSAGE_CHILDREN counts only children already waited for, so it is read after Stop.
    getrusage(RUSAGE_CHILDREN, &children);
    Pcm heard = listener.finish();
    std::printf("  engine's own CPU (this process, LAME excluded): %.3f s in %.1f s = %.2f %% of one core\n", cpu, wall,
                100.0 * cpu / wall);
    for (auto& [name, secs] : threads) {
        // A thread that appeared during the run has no baseline and counts from 0.
        double used = secs - (threads0.count(name) ? threads0.at(name) : 0.0);
        if (used > 0) std::printf("    thread %-16s %.3f s (%.2f %%)\n", name.c_str(), used, 100.0 * used / wall);
    }
    std::printf("  resident memory of the process during the cast: %.1f MiB (peak seen)\n", double(peakRss) / 1024.0);
    std::printf("  finished children's CPU (LAME, ffmpeg tools): %.2f s\n",
                double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                    double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6);
    std::printf("  the cast ran throughout: %s; the listener heard %.1f s\n", active ? "yes" : "NO", heard.seconds());
    return 0;
}
