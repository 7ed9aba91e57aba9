// Loudness benchmark helper (driven by bench/loudness_bench.sh; not a test):
//  1. loudness measurement of MP3 files (decode + EBU R128 integrated
//     loudness + true peak) as a multiple of real time on one core, and the
//     decoding alone for comparison;
//  2. reading the tags of a file (what a track change may have to do);
//  3. the CPU a stream's gain adds to a broadcast: the same samples through a
//     decoding stream with and without a gain, against the server
//     broadcast's own work per second of audio (decoding MP3 and encoding
//     WMA).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "audio/Engine.h"
#include "audio/streams/Gain.h"
#include "audio/tags/TrackTags.h"
#include "support/AudioFixtures.h"

using namespace audio;
using namespace fixtures;

namespace {

double processCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// MP3 files as LAME makes them from music-like material: a chord over pink
// noise, at 192 kbit/s, each with an ID3v2 tag.
std::vector<std::string> makeMusic(const std::string& dir, int count, double seconds)
{
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const int f = 220 + 110 * i;
        const std::string d = std::to_string(seconds);
        const std::string path = dir + "/music" + std::to_string(i) + ".mp3";
        auto r = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "sine=f=" + std::to_string(f) + ":d=" + d, "-f", "lavfi", "-i",
                      "sine=f=" + std::to_string(f * 5 / 4) + ":d=" + d, "-f", "lavfi", "-i",
                      "anoisesrc=d=" + d + ":c=pink:a=0.2", "-filter_complex",
                      "amix=inputs=3,aformat=channel_layouts=stereo", "-ar", "44100", "-c:a", "libmp3lame", "-b:a",
                      "192k", "-metadata", "artist=Band " + std::to_string(i), "-metadata", "title=Song", path},
                     300000);
        if (r.exitCode != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
            std::exit(1);
        }
        files.push_back(path);
    }
    return files;
}

// CPU seconds to read a decoding stream of the file to its end, at a gain
// (1: none set).
double readThrough(AudioLibrary& lib, const std::string& path, float gain, HWMENCODE wma = 0)
{
    std::vector<char> buf(44100 * 4 / 10);  // a tenth of a second, as the server broadcast reads
    HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!s) return -1;
    if (gain != 1.0f) lib.setStreamGain(s, gain);
    const double t0 = processCpuSeconds();
    for (;;) {
        DWORD got = lib.BASS_ChannelGetData(s, buf.data(), DWORD(buf.size()));
        if (got == BASS_DATA_ERROR || got == 0) break;
        if (wma) lib.BASS_WMA_EncodeWrite(wma, buf.data(), got);
    }
    const double t = processCpuSeconds() - t0;
    lib.BASS_StreamFree(s);
    return t;
}

double bestOf(int runs, const std::function<double()>& f)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, f());
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    TempDir dir;
    Engine engine;
    if (!engine.BASS_Init(-1, 44100, 0, nullptr, nullptr)) return 1;
    std::printf("making 3 MP3 files of %.0f s ...\n", seconds);
    const auto files = makeMusic(dir.path(), 3, seconds);
    const double audioSeconds = 3 * seconds;

    // 1. measurement
    double measureCpu = 0, decodeCpu = 0;
    for (const auto& f : files) {
        measureCpu += bestOf(3, [&] {
            const double t0 = processCpuSeconds();
            auto r = engine.measureLoudness(f.c_str(), nullptr);
            if (!r) std::exit(2);
            return processCpuSeconds() - t0;
        });
        decodeCpu += bestOf(3, [&] { return readThrough(engine, f, 1.0f); });
    }
    std::printf("loudness measurement of MP3 (decode + R128 I + true peak): %.0fx real time per core\n",
                audioSeconds / measureCpu);
    std::printf("  decoding alone: %.0fx real time; R128 alone: %.0fx real time\n", audioSeconds / decodeCpu,
                audioSeconds / std::max(1e-9, measureCpu - decodeCpu));

    // 2. tags
    {
        const int reps = 2000;
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t found = 0;
        for (int i = 0; i < reps; ++i) found += readTrackTags(files[std::size_t(i) % files.size()].c_str()).has_value();
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
        std::printf("tag reading (ID3v2, file in the page cache): %.1f us per file (%zu/%d titles)\n", us, found, reps);
    }

    // 3. the gain's cost. A WAV file: decoding is a copy, so the difference
    // is the gain alone.
    const std::string wav = dir.file("plain.wav");
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", files[0], "-c:a", "pcm_s16le", wav}, 120000);
    const int runs = 9;
    const double wavUnity = bestOf(runs, [&] { return readThrough(engine, wav, 1.0f); });
    const double wavGain = bestOf(runs, [&] { return readThrough(engine, wav, 0.7f); });
    double gainPerSecond = std::max(0.0, wavGain - wavUnity) / seconds;
    const HWMENCODE wma = engine.BASS_WMA_EncodeOpenNetwork(44100, 2, 0, 128000, DWORD(freePort()), 1);
    double broadcastPerSecond = 0;
    if (wma) {
        broadcastPerSecond = bestOf(3, [&] { return readThrough(engine, files[0], 1.0f, wma); }) / seconds;
        engine.BASS_WMA_EncodeClose(wma);
    }
    const double mp3PerSecond = bestOf(3, [&] { return readThrough(engine, files[0], 1.0f); }) / seconds;
    // The loop alone, on a second of samples in the cache.
    std::vector<std::int16_t> second(44100 * 2);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::int16_t((i * 7919) % 20000 - 10000);
    const int loops = 2000;
    const double l0 = processCpuSeconds();
    for (int i = 0; i < loops; ++i) applyGain(second.data(), second.size(), i % 2 ? 1.25f : 0.8f);
    const double loopPerSecond = (processCpuSeconds() - l0) / loops;
    std::printf("gain loop alone: %.1f us of CPU per second of audio\n", loopPerSecond * 1e6);
    std::printf("gain through a stream (difference of whole reads, noisier): %.1f us per second of audio\n",
                gainPerSecond * 1e6);
    gainPerSecond = std::max(gainPerSecond, loopPerSecond);
    std::printf("taking the larger, %.1f us per second of audio:\n", gainPerSecond * 1e6);
    std::printf("  = %.3f %% of decoding MP3 alone (%.0f us/s)\n", 100.0 * gainPerSecond / mp3PerSecond,
                mp3PerSecond * 1e6);
    if (wma)
        std::printf("  = %.3f %% of the server broadcast's own work, MP3 decode + WMA encode (%.0f us/s)\n",
                    100.0 * gainPerSecond / broadcastPerSecond, broadcastPerSecond * 1e6);
    engine.BASS_Free();
    return 0;
}
