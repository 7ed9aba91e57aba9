// Audio fixtures for real-peer tests: tone files made at test time with the
// ffmpeg program, broken files, decoding any file or URL to 44100 Hz stereo
// 16-bit samples, and measurements on samples (pitch, level, power at one
// frequency, silent gaps, the sequence of tones).
//
// Nothing here needs more than the C++ standard library, POSIX and the ffmpeg
// binary on PATH. Failures to make a fixture throw std::runtime_error with
// ffmpeg's own message, so a test fails loudly instead of testing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// ---------------------------------------------------------------- samples

// Interleaved signed 16-bit samples with their rate and channel count.
struct Pcm {
    std::vector<std::int16_t> samples;
    int rate = 44100;
    int channels = 2;

    std::size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
    double seconds() const { return rate > 0 ? double(frames()) / rate : 0.0; }
    // Frames [first, first + count) as a new Pcm (clamped to what exists).
    Pcm slice(std::size_t firstFrame, std::size_t frameCount) const;
    // The same span of time, by seconds.
    Pcm sliceSeconds(double from, double length) const;
    // Mean of the channels, as doubles in -1 .. 1.
    std::vector<double> mono() const;
};

// Samples from raw bytes (little-endian s16 unless bigEndian).
Pcm pcmFromBytes(const void* data, std::size_t bytes, int rate = 44100, int channels = 2,
                 bool bigEndian = false);

// ---------------------------------------------------------------- files

struct ToneSpec {
    double frequency = 440.0;  // Hz; 0 makes silence
    double seconds = 1.0;
    int sampleRate = 44100;
    int channels = 2;
    double amplitude = 0.5;    // of full scale
    // The container is taken from the file name's extension (mp3, mp2, ogg,
    // wav, aiff, flac, wv, opus, m4a ...); the codec is chosen to match
    // unless given here (an ffmpeg encoder name, e.g. "pcm_s24le").
    std::string codec;
    std::vector<std::string> extraArgs;  // more ffmpeg output options
};

// Shorthand: a tone of the given pitch, length and format.
inline ToneSpec tone(double hz, double seconds, int sampleRate = 44100, int channels = 2)
{
    ToneSpec t;
    t.frequency = hz;
    t.seconds = seconds;
    t.sampleRate = sampleRate;
    t.channels = channels;
    return t;
}

// Makes dir/fileName holding the tone and returns its full path.
std::string makeTone(const std::string& dir, const std::string& fileName, const ToneSpec& params);

// Several tones one after another in one file (for example a track whose
// pitch changes at known times).
std::string makeToneSequence(const std::string& dir, const std::string& fileName,
                             const std::vector<ToneSpec>& parts);

// An MPEG-1 Layer I file (ffmpeg has no encoder for it), written directly:
// 44100 Hz, 128 kbit/s, every frame carrying a constant in one odd-numbered
// subband, which a decoder's synthesis filter turns into a tone at that
// subband's upper edge, (subband + 1) * 44100 / 64 Hz (1378.1 Hz for
// subband 1, 2756.25 Hz for subband 3).
std::string makeLayer1Tone(const std::string& dir, const std::string& fileName, int subband, double seconds,
                           int channels = 2);
inline double layer1TonePitch(int subband) { return (subband + 1.0) * 44100.0 / 64.0; }

enum class Broken {
    Empty,        // 0 bytes
    Truncated,    // the first 'keepBytes' bytes of a real file (see makeBroken)
    RandomBytes,  // 64 KiB of pseudo-random bytes
    Text,         // a short plain text
};

// Makes dir/fileName with the given damage. For Truncated, 'source' is the
// real file to cut and keepBytes how much of it stays (default: a tenth, but
// at least 100 bytes when the file has them).
std::string makeBroken(const std::string& dir, const std::string& fileName, Broken kind,
                       const std::string& source = {}, std::optional<std::size_t> keepBytes = {});

// Writes raw bytes to a file; returns its path.
std::string writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// ---------------------------------------------------------------- decoding

// Decodes a file or URL with ffmpeg to 44100 Hz stereo s16 (ffmpeg's own
// upmix: a mono source comes out 3 dB lower in each channel). maxSeconds > 0
// stops after that much audio; timeoutMs bounds the whole run. Throws when
// ffmpeg fails or times out before delivering anything.
Pcm decode(const std::string& fileOrUrl, double maxSeconds = 0.0, int timeoutMs = 60000);

// What ffprobe says of a file's first audio stream: codec name, rate,
// channels. nullopt when it is not audio.
struct ProbeInfo {
    std::string codec;
    int rate = 0;
    int channels = 0;
    double seconds = 0;
};
std::optional<ProbeInfo> probe(const std::string& file);

// ---------------------------------------------------------------- loudness

// Loudness after EBU R128 as FFmpeg's ebur128 filter measures it: integrated
// loudness in LUFS and true peak in dBTP (-inf when silent).
struct Loudness {
    double integrated = 0;
    double truePeak = 0;
};

// FFmpeg's measurement of a file (its first audio stream) or of samples.
// Throws when ffmpeg fails or prints no summary.
Loudness ebur128(const std::string& file);
Loudness ebur128(const Pcm& pcm);

// A file whose integrated loudness is targetLufs (within about 0.2 LU after
// a lossy codec): 'source' is an ffmpeg lavfi source (for example
// "sine=f=440" or "anoisesrc=c=pink:a=0.3"), made stereo at 44100 Hz,
// 'seconds' long, measured and scaled with a volume filter. extraArgs go to
// the final encode (for example "-metadata", "artist=...").
std::string makeAtLoudness(const std::string& dir, const std::string& fileName, const std::string& source,
                           double targetLufs, double seconds, const std::vector<std::string>& extraArgs = {});

// ---------------------------------------------------------------- analysis

// RMS level of all channels, 0 .. 1 of full scale (a full-scale sine ~0.707).
double rms(const Pcm& pcm);

// Amplitude of the component at 'hz' (Goertzel over the whole span, mono mix),
// 0 .. 1 of full scale: a sine of amplitude 0.5 at hz gives about 0.5.
double powerAt(const Pcm& pcm, double hz);

// The strongest frequency in the span (FFT of the mono mix with a Hann
// window, refined between bins), in Hz; 0 for silence or an empty span.
double dominantPitch(const Pcm& pcm);

// A run of samples quieter than a threshold.
struct Gap {
    double start = 0;   // seconds from the beginning
    double length = 0;  // seconds
};

// Runs of silence of at least minSeconds, judged in 5 ms windows whose RMS is
// under threshold (0 .. 1 of full scale). Leading and trailing silence count
// too; 'interiorOnly' leaves them out.
std::vector<Gap> findGaps(const Pcm& pcm, double threshold = 0.01, double minSeconds = 0.01,
                          bool interiorOnly = false);

// A stretch of steady pitch.
struct ToneRun {
    double start = 0;   // seconds
    double length = 0;  // seconds
    double pitch = 0;   // Hz, 0 = silence
};

// The sequence of tones: the span cut into windows of windowSeconds, each
// given its dominant pitch (or 0 when under silenceThreshold), neighbours
// within 'tolerance' (relative, 0.03 = 3 %) merged. Short runs (under
// minSeconds) are dropped, so codec edges do not show as tones of their own.
std::vector<ToneRun> toneRuns(const Pcm& pcm, double windowSeconds = 0.05, double tolerance = 0.03,
                              double silenceThreshold = 0.01, double minSeconds = 0.1);

// True when 'measured' is within 'tolerance' (relative) of 'expected'.
bool near(double measured, double expected, double tolerance = 0.02);

// ---------------------------------------------------------------- processes

// Result of a finished child process.
struct RunResult {
    int exitCode = -1;    // -1 when it was killed or did not start
    bool timedOut = false;
    std::string out;      // standard output
    std::string err;      // standard error (bounded to its first 64 KiB)
};

// Runs argv[0] (looked up on PATH) with the arguments, feeding 'input' to its
// standard input, and waits at most timeoutMs (then kills it).
RunResult run(const std::vector<std::string>& argv, int timeoutMs = 60000, const std::string& input = {});

// A child process running in the background (for example an ffmpeg listener
// recording a stream to a file). The destructor ends it.
class Background {
public:
    // stdoutFile/stderrFile empty: /dev/null.
    explicit Background(const std::vector<std::string>& argv, const std::string& stdoutFile = {},
                        const std::string& stderrFile = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Sends 'signal' and waits up to timeoutMs for the end, then SIGKILL.
    // Returns the exit code (-1 when killed by a signal).
    int stop(int signal = 15, int timeoutMs = 3000);
    // Waits up to timeoutMs for the process to end by itself; exit code, or
    // nullopt while it still runs.
    std::optional<int> wait(int timeoutMs);

private:
    int pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// An ffmpeg listener: records what an HTTP stream serves, decoded to 44100 Hz
// stereo s16 raw, into a file, until stopped. Give the stream's format (an
// ffmpeg demuxer name such as "mp3") when known: a live stream joined in the
// middle starts with a partial frame, which can defeat ffmpeg's probing.
class StreamRecorder {
public:
    StreamRecorder(const std::string& url, const std::string& rawFile, const std::string& format = {});
    ~StreamRecorder();
    // Bytes recorded so far.
    std::size_t bytes() const;
    // Waits until at least 'seconds' of audio are recorded (or timeoutMs).
    bool waitForSeconds(double seconds, int timeoutMs);
    // Ends ffmpeg (gracefully, so its buffers reach the file) and returns the
    // samples recorded.
    Pcm finish();
    const std::string& errorLog() const { return errFile_; }

private:
    std::string raw_;
    std::string errFile_;
    Background proc_;
};

// ---------------------------------------------------------------- helpers

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then
// released). pairWithNext: also port + 1 is free (a SHOUTcast-style server
// listens on both).
int freePort(bool pairWithNext = false);

// Polls 'condition' every 'stepMs' until it holds or timeoutMs passes.
template <typename F>
bool waitUntil(F condition, int timeoutMs, int stepMs = 20);

// Milliseconds of a steady clock.
long long nowMs();
void sleepMs(int ms);

template <typename F>
bool waitUntil(F condition, int timeoutMs, int stepMs)
{
    const long long end = nowMs() + timeoutMs;
    for (;;) {
        if (condition()) return true;
        if (nowMs() >= end) return false;
        sleepMs(stepMs);
    }
}

}  // namespace fixtures
