// Measures the WMA network server (driven by bench/wma_bench.sh): the CPU
// of encoding and serving 128 kbit/s to ten players against ffmpeg's own
// encode of the same audio, the memory per connected client, and the time
// from a client's connect to its first audio byte. Prints the figures.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

#include "audio/LastError.h"
#include "audio/wma/WmaSystem.h"
#include "support/AudioFixtures.h"
#include "wma/WmaTestSupport.h"

using namespace audio;

namespace {

// Returns user plus system CPU in seconds, either for this process and all its threads
// (RUSAGE_SELF) or for its waited-for children (RUSAGE_CHILDREN). Callers subtract two readings.
double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The second field of /proc/self/statm is the resident page count; multiplying it by the page size
// in KiB gives the RSS.
double rssKiB()
{
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    // Length of the measured window in seconds, taken from the first argument and 20 by default.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int players = 10;
    const int extraClients = 100;
    fixtures::TempDir dir;
    // A tone with overtones, so that the encoder has some work to do.
    fixtures::ToneSpec signal;
    signal.frequency = 440;
    // The tone is at least 60 seconds long, even when the measured window is shorter.
    signal.seconds = std::max(seconds, 60.0);  // long enough that ffmpeg's start-up does not count
    signal.extraArgs = {"-af", "aeval=0.5*sin(2*PI*440*t)+0.2*sin(2*PI*3520*t)+0.05*random(0)"};
    const std::string tone = fixtures::makeTone(dir.path(), "tone.wav", signal);

    // The floor: ffmpeg encoding the same audio to WMA in ASF, alone.
    const double floorBefore = cpuSeconds(RUSAGE_CHILDREN);
    // The difference in RUSAGE_CHILDREN CPU around this run is charged to ffmpeg alone. The
    // encoded output is discarded.
    auto floor = fixtures::run({"ffmpeg", "-v", "error", "-i", tone, "-c:a", "wmav2", "-b:a", "128k", "-f", "asf",
                                "-y", "/dev/null"},
                               120000);
    const double floorCpu = cpuSeconds(RUSAGE_CHILDREN) - floorBefore;
    if (floor.exitCode != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", floor.err.c_str());
        return 1;
    }
    const auto pcm = fixtures::decode(tone);
    // Packs each sample as 16-bit little-endian, low byte first; for example, sample 0x1234
    // becomes bytes 0x34, 0x12.
    std::vector<std::uint8_t> bytes(pcm.samples.size() * 2);
    for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(pcm.samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((pcm.samples[i] >> 8) & 0xFF);
    }

    WmaSystem wma;
    // Opens at 44100 Hz, stereo, 128 kbit/s. The last argument leaves room for 10 players, 100
    // extra clients and 10 more, so 120 in all.
    const HWMENCODE h = wma.BASS_WMA_EncodeOpenNetwork(44100, 2, BASS_WMA_ENCODE_SCRIPT, 128000, 0,
                                                       players + extraClients + 10);
    if (!h) {
        std::fprintf(stderr, "cannot open the server: %d\n", lastError());
        return 1;
    }
    const int port = static_cast<int>(wma.BASS_WMA_EncodeGetPort(h));
    // The address has no scheme; each player prefixes it with mmsh or http.
    const std::string base = "://127.0.0.1:" + std::to_string(port) + "/";

    // The server broadcast's feed: 28002 bytes per 100 ms, looping the tone.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> fed{0};
    // Paces writes against an absolute deadline, so oversleeping does not add up. When it falls
    // behind, the deadline resets to now instead of writing a burst to catch up.
    std::thread feeder([&] {
        std::size_t at = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            // The last chunk before the end of the buffer is cut short; the modulo then wraps the
            // position back to 0.
            const std::size_t n = std::min<std::size_t>(28002, bytes.size() - at);
            // Stops feeding as soon as a write fails.
            if (!wma.BASS_WMA_EncodeWrite(h, bytes.data() + at, static_cast<DWORD>(n))) break;
            fed += n;
            at = (at + n) % bytes.size();
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
            if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        }
    });

    // Ten players (8 mmsh, 2 http) that copy the stream without decoding.
    std::vector<std::unique_ptr<fixtures::Background>> clients;
    for (int i = 0; i < players; ++i)
        clients.push_back(std::make_unique<fixtures::Background>(std::vector<std::string>{
            "ffmpeg", "-v", "error", "-nostdin", "-i", (i < 8 ? "mmsh" : "http") + base, "-c", "copy", "-f", "null",
            "-"}));
    // Waits up to 20 seconds for all ten players to be counted as clients, and gives up otherwise.
    if (!fixtures::waitUntil([&] { return wma.BASS_WMA_EncodeGetClients(h) == DWORD(players); }, 20000)) {
        std::fprintf(stderr, "players did not connect\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // past the lead: steady state

    // RUSAGE_SELF counts the feeder and the server in this process; the ffmpeg players are
    // separate processes and are not counted.
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A player that drops out does not abort the run; it only marks the printed CPU figure.
    const bool allStayed = wma.BASS_WMA_EncodeGetClients(h) == DWORD(players);

    // Memory: many more clients, each read by one thread here.
    const double rss0 = rssKiB();
    std::vector<std::unique_ptr<wmatest::RawClient>> raw;
    for (int i = 0; i < extraClients; ++i) {
        raw.push_back(std::make_unique<wmatest::RawClient>("127.0.0.1", port));
        raw.back()->send(wmatest::playRequest(port));
    }
    std::atomic<bool> stopReading{false};
    // Reads every extra client in turn without waiting, until told to stop.
    std::thread reader([&] {
        while (!stopReading)
            for (auto& r : raw) r->readFor(0);
    });
    // The result is ignored: the memory figure is taken even if not every extra client was counted
    // within 10 seconds.
    fixtures::waitUntil([&] { return wma.BASS_WMA_EncodeGetClients(h) == DWORD(players + extraClients); }, 10000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rss1 = rssKiB();
    stopReading = true;
    reader.join();
    raw.clear();

    // Connect to first audio byte (the first byte of the first data chunk).
    std::vector<double> firstByteMs;
    // Twenty fresh connections. Each is timed until "$D" arrives, the peer closes, or 5 seconds
    // pass; a timeout is still recorded, at about 5000 ms.
    for (int i = 0; i < 20; ++i) {
        const auto c0 = std::chrono::steady_clock::now();
        wmatest::RawClient c("127.0.0.1", port);
        c.send(wmatest::playRequest(port));
        std::string got;
        while (got.find("$D") == std::string::npos && !c.closed() &&
               std::chrono::steady_clock::now() - c0 < std::chrono::seconds(5))
            got += c.readFor(5);
        firstByteMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count());
    }
    // After sorting, index size/2 (index 10 of 20) serves as the median and back() is the maximum.
    std::sort(firstByteMs.begin(), firstByteMs.end());

    // The feeder is stopped and joined first, so no write is in progress when the encoder closes.
    stop = true;
    feeder.join();
    wma.BASS_WMA_EncodeClose(h);
    clients.clear();

    // Each stereo 16-bit frame is 4 bytes, so 176400 fed bytes count as one second.
    const double audioSeconds = double(fed.load()) / (44100.0 * 4);
    std::printf("WMA server benchmark: 128 kbit/s, %d players (8 mmsh, 2 http) on loopback, %.1f s\n", players, wall);
    std::printf("  ffmpeg encode alone:          %.3f s CPU for %.1f s of audio (%.2f%% of one core in real time)\n",
                floorCpu, signal.seconds, 100.0 * floorCpu / signal.seconds);
    std::printf("  ours, encode + serve %2d:      %.3f s CPU for %.1f s of audio (%.2f%% of one core)%s\n", players, cpu,
                wall, 100.0 * cpu / wall, allStayed ? "" : "  [a player left during the run]");
    // Compares CPU per second of audio. For example, 0.4 s over 20 s for ours against 0.6 s over
    // 60 s for ffmpeg gives 0.02 / 0.01 = 2.00.
    std::printf("  ratio ours / ffmpeg:          %.2f (CPU per second of audio)\n", (cpu / wall) / (floorCpu / signal.seconds));
    std::printf("  memory per connected client:  %.1f KiB (RSS over %d more clients)\n", (rss1 - rss0) / extraClients,
                extraClients);
    std::printf("  connect to first audio byte:  median %.2f ms, max %.2f ms (%zu connections)\n",
                firstByteMs[firstByteMs.size() / 2], firstByteMs.back(), firstByteMs.size());
    std::printf("  audio fed in total:           %.1f s\n", audioSeconds);
    return 0;
}
