#include "AudioFixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared so that posix_spawnp can pass the test process's own environment to each child.
extern char** environ;

namespace fixtures {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because std::tolower on a negative char value is
    // undefined.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string extensionOf(const std::string& name)
{
    // Takes the text after the last dot, so "take.2.MP3" gives "mp3"; a name without a dot gives
    // an empty string, which codecFor maps to no codec.
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
}

std::string codecFor(const std::string& ext)
{
    // Maps an extension to an ffmpeg encoder name; an unknown extension returns empty, and callers
    // then pass no -c:a so ffmpeg picks the encoder from the output name.
    if (ext == "mp3") return "libmp3lame";
    if (ext == "mp2") return "mp2";
    if (ext == "ogg" || ext == "oga") return "libvorbis";
    if (ext == "wav") return "pcm_s16le";
    if (ext == "aif" || ext == "aiff") return "pcm_s16be";
    if (ext == "flac") return "flac";
    if (ext == "wv") return "wavpack";
    if (ext == "opus") return "libopus";
    if (ext == "m4a" || ext == "aac") return "aac";
    return {};
}

// Container names for extensions ffmpeg cannot guess on its own.
std::vector<std::string> formatArgsFor(const std::string& ext)
{
    // The ipod muxer is the one ffmpeg uses for .m4a output.
    if (ext == "aif" || ext == "aiff") return {"-f", "aiff"};
    if (ext == "ogg" || ext == "oga") return {"-f", "ogg"};
    if (ext == "m4a") return {"-f", "ipod"};
    return {};
}

std::string number(double v)
{
    char buf[64];
    // Always six decimals in fixed notation, e.g. 440 becomes "440.000000" and 0.00001 becomes
    // "0.000010", so ffmpeg expressions never receive exponent forms such as 1e-05.
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

std::vector<char*> argvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    // The pointers borrow the strings' storage, so the result is valid only while argv lives; the
    // trailing nullptr terminates the array as posix_spawnp requires.
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // Nonblocking ends let run's poll loop read or write whatever is ready without stalling on a
    // pipe that has less data or room than asked.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string tail(const std::string& s, std::size_t n = 2000)
{
    // Keeps the last n characters, where ffmpeg prints its final error, so exception messages stay
    // short.
    return s.size() <= n ? s : s.substr(s.size() - n);
}

void runFfmpegOrThrow(std::vector<std::string> args, const std::string& what, int timeoutMs = 60000)
{
    // -y lets ffmpeg overwrite an existing output and -nostdin keeps it from reading the stdin
    // pipe.
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    RunResult r = run(args, timeoutMs);
    // Any nonzero exit throws; the "(timed out)" note is added when run had to kill the process.
    if (r.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make " + what + (r.timedOut ? " (timed out)" : "") +
                                 ": " + tail(r.err));
}

// In-place iterative radix-2 FFT; size must be a power of two.
void fft(std::vector<std::complex<double>>& a)
{
    const std::size_t n = a.size();
    // Bit-reversal permutation: j is kept as the bit-reversed value of i by adding one from the
    // top bit down. For n = 8 this gives i = 1 to j = 4, i = 3 to j = 6, and i = 2 stays at 2;
    // each pair is swapped once because of the i < j check.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Butterfly stages for block sizes 2, 4, 8 and so on; each twiddle factor w is advanced by
    // multiplying with wl, the unit root e^(-2πi/len), instead of calling cos and sin for every k.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * kPi / double(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                auto u = a[i + k];
                auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

double rmsOf(const std::vector<double>& x, std::size_t from, std::size_t count)
{
    // An empty span gives 0 instead of dividing by zero; the caller must keep from + count within
    // x.
    if (count == 0) return 0;
    double s = 0;
    for (std::size_t i = from; i < from + count; ++i) s += x[i] * x[i];
    return std::sqrt(s / double(count));
}

double pitchOf(const std::vector<double>& x, std::size_t from, std::size_t count, int rate)
{
    // Estimates the strongest frequency in a span from the peak of a windowed FFT magnitude; spans
    // shorter than 16 samples or a nonpositive rate give 0.
    if (count < 16 || rate <= 0) return 0;
    // At most 65536 samples, taken from the middle of the span.
    const std::size_t maxLen = 65536;
    if (count > maxLen) {
        // Centres the kept part: for count = 100000 the start moves forward by (100000 - 65536) /
        // 2 = 17232 samples.
        from += (count - maxLen) / 2;
        count = maxLen;
    }
    std::size_t n = 1;
    while (n < count * 2) n <<= 1;  // zero-pad at least twice
    // n is the smallest power of two at least twice count, but never below 8192; a 50 ms span at
    // 44100 Hz (2205 samples) needs 4410, so n = 8192 and bins are about 5.38 Hz apart.
    n = std::max<std::size_t>(n, 8192);
    std::vector<std::complex<double>> a(n);
    // Subtracting the mean keeps a DC offset from leaking through the window into the low bins and
    // winning the peak search.
    double mean = 0;
    for (std::size_t i = 0; i < count; ++i) mean += x[from + i];
    mean /= double(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Hann window; count is at least 16 here, so count - 1 never divides by zero.
        double w = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(count - 1));
        a[i] = (x[from + i] - mean) * w;
    }
    fft(a);
    std::size_t best = 1;
    double bestMag = 0;
    // Bin 0 (DC) is skipped, and stopping before n/2 - 1 keeps best + 1 inside the
    // positive-frequency half for the interpolation below.
    for (std::size_t k = 1; k < n / 2 - 1; ++k) {
        double m = std::abs(a[k]);
        if (m > bestMag) {
            bestMag = m;
            best = k;
        }
    }
    if (bestMag <= 0) return 0;
    // Gaussian interpolation between the peak bin and its neighbours.
    double l = std::log(std::abs(a[best - 1]) + 1e-12);
    double c = std::log(bestMag + 1e-12);
    double r = std::log(std::abs(a[best + 1]) + 1e-12);
    double denom = l - 2 * c + r;
    // Vertex offset of the parabola through the three log magnitudes, in bins; an offset beyond
    // half a bin means the fit did not hold and is dropped.
    double shift = denom != 0 ? 0.5 * (l - r) / denom : 0;
    if (shift > 0.5 || shift < -0.5) shift = 0;
    // Converts bins to hertz, e.g. best = 82, shift = 0.2, rate 44100, n 8192 gives 82.2 × 44100 /
    // 8192 ≈ 442.5 Hz.
    return (double(best) + shift) * double(rate) / double(n);
}

}  // namespace

// ---------------------------------------------------------------- Pcm

Pcm Pcm::slice(std::size_t firstFrame, std::size_t frameCount) const
{
    // The slice keeps the source rate and channel count even when it is empty; a start at or past
    // the end returns no samples.
    Pcm out;
    out.rate = rate;
    out.channels = channels;
    const std::size_t total = frames();
    if (firstFrame >= total) return out;
    // The count is clamped to what remains, so slicing 5 frames from frame 8 of a 10-frame Pcm
    // yields frames 8 and 9.
    frameCount = std::min(frameCount, total - firstFrame);
    out.samples.assign(samples.begin() + std::ptrdiff_t(firstFrame * channels),
                       samples.begin() + std::ptrdiff_t((firstFrame + frameCount) * channels));
    return out;
}

Pcm Pcm::sliceSeconds(double from, double length) const
{
    if (from < 0) from = 0;
    if (length < 0) length = 0;
    // Seconds become frames by truncation, e.g. 0.5 s at 44100 Hz is frame 22050; negative values
    // are clamped to 0.
    return slice(std::size_t(from * rate), std::size_t(length * rate));
}

std::vector<double> Pcm::mono() const
{
    // Each frame is the channel average divided by 32768, so full-scale 16-bit samples map into
    // -1..1; with no channels the result stays all zeros.
    std::vector<double> out(frames());
    if (channels <= 0) return out;
    for (std::size_t f = 0; f < out.size(); ++f) {
        double s = 0;
        for (int c = 0; c < channels; ++c) s += samples[f * channels + c];
        out[f] = s / channels / 32768.0;
    }
    return out;
}

Pcm pcmFromBytes(const void* data, std::size_t bytes, int rate, int channels, bool bigEndian)
{
    Pcm out;
    out.rate = rate;
    out.channels = channels;
    const auto* p = static_cast<const unsigned char*>(data);
    // Two bytes per sample, so a trailing odd byte is dropped.
    out.samples.resize(bytes / 2);
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        unsigned lo = bigEndian ? p[2 * i + 1] : p[2 * i];
        unsigned hi = bigEndian ? p[2 * i] : p[2 * i + 1];
        // Going through uint16_t before int16_t makes 0xFFFF read as -1, giving signed samples
        // from either byte order.
        out.samples[i] = std::int16_t(std::uint16_t(lo | (hi << 8)));
    }
    return out;
}

// ---------------------------------------------------------------- files

std::string makeTone(const std::string& dir, const std::string& fileName, const ToneSpec& params)
{
    return makeToneSequence(dir, fileName, {params});
}

std::string makeToneSequence(const std::string& dir, const std::string& fileName,
                             const std::vector<ToneSpec>& parts)
{
    // Rate, channel count, codec and extra arguments all come from the first part; the other parts
    // contribute only their length, frequency and amplitude.
    if (parts.empty()) throw std::invalid_argument("makeToneSequence: no parts");
    const ToneSpec& first = parts.front();
    // One expression, piecewise in time: if(lt(t,T1), part1, if(lt(t,T2), part2, ... 0)).
    std::string expr;
    std::string closing;
    // t accumulates end times, so parts of 1 s at 440 Hz and 0.5 s silent give
    // if(lt(t,1.000000),A*sin(2*PI*440.000000*t),if(lt(t,1.500000),0,0)); a part with frequency 0
    // or less is silence.
    double t = 0;
    for (const ToneSpec& p : parts) {
        t += p.seconds;
        std::string piece = p.frequency > 0 ? number(p.amplitude) + "*sin(2*PI*" + number(p.frequency) + "*t)" : "0";
        expr += "if(lt(t," + number(t) + ")," + piece + ",";
        closing += ")";
    }
    expr += "0" + closing;
    // One expression per channel, so that every channel carries the tone at
    // the given amplitude (an upmix would lower it by 3 dB).
    std::string exprs = expr;
    // aevalsrc takes one expression per channel separated by '|', so a stereo file repeats the
    // same expression twice.
    for (int c = 1; c < first.channels; ++c) exprs += "|" + expr;
    const std::string path = dir + "/" + fileName;
    const std::string ext = extensionOf(fileName);
    // An explicit codec in the first part overrides the one implied by the extension.
    std::string codec = first.codec.empty() ? codecFor(ext) : first.codec;
    std::vector<std::string> args = {"-f",  "lavfi", "-i",
                                     "aevalsrc=exprs='" + exprs + "':s=" + std::to_string(first.sampleRate) +
                                         ":d=" + number(t),
                                     "-ac", std::to_string(first.channels), "-ar", std::to_string(first.sampleRate)};
    if (!codec.empty()) args.insert(args.end(), {"-c:a", codec});
    if (codec == "libmp3lame" || codec == "mp2") args.insert(args.end(), {"-b:a", "128k"});
    // The muxer name, then the caller's extra arguments, then the path, so extra arguments act as
    // output options.
    for (const auto& a : formatArgsFor(ext)) args.push_back(a);
    for (const auto& a : first.extraArgs) args.push_back(a);
    args.push_back(path);
    runFfmpegOrThrow(args, path);
    return path;
}

std::string makeLayer1Tone(const std::string& dir, const std::string& fileName, int subband, double seconds,
                           int channels)
{
    // Accepts only odd subbands from 1 to 31 and mono or stereo; anything else throws before a
    // file is written.
    if (subband < 1 || subband > 31 || subband % 2 == 0 || (channels != 1 && channels != 2))
        throw std::invalid_argument("makeLayer1Tone: an odd subband 1..31, 1 or 2 channels");
    // 128 kbit/s at 44100 Hz: 12 * 128000 / 44100 = 34 slots of 4 bytes
    // (no padding, so every frame is 136 bytes and the rate a hair lower).
    const std::size_t frameBytes = 34 * 4;
    const int allocation = 3;  // 4 bits per sample
    const int scaleIndex = 6;  // scale factor 0.5
    const unsigned code = 14;  // + 0.93 of the scale factor
    std::string out;
    const long frames = long(seconds * 44100 / 384);
    for (long f = 0; f < frames; ++f) {
        // The frame starts zeroed so that every bit put does not set stays 0, including the unused
        // tail of the 136 bytes.
        std::string frame(frameBytes, '\0');
        std::size_t bit = 0;
        // Writes value most significant bit first at the running bit offset, setting only the 1
        // bits.
        auto put = [&](unsigned value, int bits) {
            for (int i = bits - 1; i >= 0; --i, ++bit)
                if ((value >> i) & 1) frame[bit / 8] = char(frame[bit / 8] | (0x80 >> (bit % 8)));
        };
        put(0x7FF, 11);  // sync
        put(3, 2);       // MPEG-1
        put(3, 2);       // Layer I
        put(1, 1);       // no CRC
        put(4, 4);       // 128 kbit/s
        put(0, 2);       // 44100 Hz
        put(0, 1);       // no padding
        put(0, 1);       // private
        put(channels == 2 ? 0 : 3, 2);  // stereo or single channel
        put(0, 2);       // mode extension
        put(0, 4);       // copyright, original, emphasis
        // Allocation fields come subband by subband with channels interleaved; only the chosen
        // subband gets a nonzero allocation.
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < channels; ++ch) put(sb == subband ? allocation : 0, 4);
        // Scale factors are written only for allocated subbands, so there is one per channel here.
        for (int ch = 0; ch < channels; ++ch) put(scaleIndex, 6);
        // Twelve samples per channel for the single allocated subband, each allocation + 1 = 4
        // bits wide.
        for (int s = 0; s < 12; ++s)
            for (int ch = 0; ch < channels; ++ch) put(code, allocation + 1);
        out += frame;
    }
    return writeFile(dir + "/" + fileName, out);
}

std::string writeFile(const std::string& path, const std::string& bytes)
{
    // Truncates any existing file; the returned path lets callers chain the call into a return.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::ostringstream s;
    // Reads the whole file as bytes, with no text translation.
    s << f.rdbuf();
    return s.str();
}

std::string makeBroken(const std::string& dir, const std::string& fileName, Broken kind, const std::string& source,
                       std::optional<std::size_t> keepBytes)
{
    const std::string path = dir + "/" + fileName;
    switch (kind) {
    case Broken::Empty:
        return writeFile(path, {});
    case Broken::Truncated: {
        if (source.empty()) throw std::invalid_argument("makeBroken: Truncated needs a source file");
        std::string whole = readFile(source);
        // Without keepBytes a tenth of the source is kept but at least 100 bytes, capped at the
        // file size: 5000 bytes keep 500, 600 bytes keep 100.
        std::size_t keep = keepBytes ? *keepBytes : std::max<std::size_t>(whole.size() / 10, 100);
        keep = std::min(keep, whole.size());
        return writeFile(path, whole.substr(0, keep));
    }
    case Broken::RandomBytes: {
        // A fixed seed makes every run produce the same 64 KiB of bytes.
        std::mt19937 gen(12345);
        std::string bytes(64 * 1024, '\0');
        for (char& c : bytes) c = char(gen() & 0xFF);
        // Keep clear of the MPEG frame sync, so that no decoder finds a
        // plausible frame by chance in the first bytes.
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
            if (static_cast<unsigned char>(bytes[i]) == 0xFF) bytes[i] = 0x7F;
        return writeFile(path, bytes);
    }
    case Broken::Text:
        // Plain text with CRLF line ends, so there is nothing resembling an audio header.
        return writeFile(path, "This is a plain text file, not audio.\r\nSecond line.\r\n");
    }
    // Reached only for a kind value outside the listed cases.
    return path;
}

// ---------------------------------------------------------------- decoding

Pcm decode(const std::string& fileOrUrl, double maxSeconds, int timeoutMs)
{
    // No -y here because the output goes to stdout ("-"), not a file.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", fileOrUrl};
    if (maxSeconds > 0) args.insert(args.end(), {"-t", number(maxSeconds)});
    args.insert(args.end(), {"-f", "s16le", "-ac", "2", "-ar", "44100", "-"});
    RunResult r = run(args, timeoutMs);
    // Throws only when ffmpeg failed or timed out and produced nothing; partial output from a
    // damaged file or a cut-off stream is still returned for inspection.
    if ((r.exitCode != 0 || r.timedOut) && r.out.empty())
        throw std::runtime_error("ffmpeg could not decode " + fileOrUrl + ": " + tail(r.err));
    return pcmFromBytes(r.out.data(), r.out.size());
}

namespace {

// The summary FFmpeg's ebur128 filter prints at the end of a run.
Loudness parseEbur128(const std::string& log, const std::string& what)
{
    // rfind picks the last summary in the log, and both labels are then searched only after it.
    const auto summary = log.rfind("Summary:");
    if (summary == std::string::npos) throw std::runtime_error("ffmpeg's ebur128 printed no summary for " + what);
    auto valueAfter = [&](const std::string& label) {
        const auto at = log.find(label, summary);
        if (at == std::string::npos) throw std::runtime_error("no " + label + " in ffmpeg's ebur128 summary");
        // Takes up to 24 characters after the label, skips leading spaces and lets strtod stop at
        // the unit text; "-inf" is matched by hand so it becomes negative infinity.
        std::string v = log.substr(at + label.size(), 24);
        const auto first = v.find_first_not_of(' ');
        v = v.substr(first == std::string::npos ? 0 : first);
        if (v.rfind("-inf", 0) == 0) return -std::numeric_limits<double>::infinity();
        return std::strtod(v.c_str(), nullptr);
    };
    Loudness l;
    l.integrated = valueAfter("I:");
    l.truePeak = valueAfter("Peak:");
    // Below its gate the filter reports -70 LUFS; silence is -inf here.
    if (l.integrated <= -70.0) l.integrated = -std::numeric_limits<double>::infinity();
    return l;
}

Loudness runEbur128(std::vector<std::string> input, const std::string& what)
{
    // The summary is printed at info level, so the log level cannot be lower; -nostats keeps
    // progress lines out of stderr.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info"};
    args.insert(args.end(), input.begin(), input.end());
    // framelog=verbose: the per-block lines stay out of the log at this level.
    args.insert(args.end(), {"-map", "0:a:0", "-af", "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
    RunResult r = run(args, 120000);
    if (r.exitCode != 0) throw std::runtime_error("ffmpeg could not measure " + what + ": " + tail(r.err));
    // ebur128 writes its summary to stderr, which is why the error text is parsed.
    return parseEbur128(r.err, what);
}

}  // namespace

Loudness ebur128(const std::string& file) { return runEbur128({"-i", file}, file); }

Loudness ebur128(const Pcm& pcm)
{
    // The temporary folder and the raw file inside it are removed when dir goes out of scope after
    // the measurement.
    TempDir dir;
    const std::string raw = dir.file("samples.raw");
    // Samples are written exactly as they sit in memory, two bytes each, and described to ffmpeg
    // with the Pcm's own rate and channel count.
    writeFile(raw, std::string(reinterpret_cast<const char*>(pcm.samples.data()), pcm.samples.size() * 2));
    return runEbur128({"-f", "s16le", "-ar", std::to_string(pcm.rate), "-ac", std::to_string(pcm.channels), "-i", raw},
                      "samples");
}

std::string makeAtLoudness(const std::string& dir, const std::string& fileName, const std::string& source,
                           double targetLufs, double seconds, const std::vector<std::string>& extraArgs)
{
    // The source as it comes, in a lossless file, measured; then scaled into
    // the final format.
    const std::string plain = dir + "/." + fileName + ".source.wav";
    // source is an lavfi source description to which ":d=" is appended, so it must accept a
    // duration option; 32-bit float PCM keeps the measured copy free of quantisation and clipping
    // before the gain is applied.
    runFfmpegOrThrow({"-f", "lavfi", "-i", source + ":d=" + number(seconds), "-ac", "2", "-ar", "44100", "-c:a",
                      "pcm_f32le", plain},
                     plain);
    const Loudness measured = ebur128(plain);
    // A silent source would need infinite gain, so it throws instead.
    if (!std::isfinite(measured.integrated)) throw std::runtime_error("makeAtLoudness: the source is silent");
    const std::string path = dir + "/" + fileName;
    const std::string ext = extensionOf(fileName);
    // The gain is the distance from the measured level to the target, e.g. measured -20.5 LUFS and
    // target -16 gives volume=4.500000dB.
    std::vector<std::string> args = {"-i", plain, "-af", "volume=" + number(targetLufs - measured.integrated) + "dB",
                                     "-ac", "2", "-ar", "44100"};
    const std::string codec = codecFor(ext);
    if (!codec.empty()) args.insert(args.end(), {"-c:a", codec});
    if (codec == "libmp3lame") args.insert(args.end(), {"-b:a", "192k"});
    for (const auto& a : formatArgsFor(ext)) args.push_back(a);
    for (const auto& a : extraArgs) args.push_back(a);
    args.push_back(path);
    runFfmpegOrThrow(args, path);
    // The hidden intermediate file is removed only on success; if an ffmpeg call throws, it stays
    // in dir.
    std::remove(plain.c_str());
    return path;
}

std::optional<ProbeInfo> probe(const std::string& file)
{
    // default=nw=1 prints plain key=value lines without section wrappers, which the loop below
    // splits at the first '='.
    RunResult r = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                       "stream=codec_name,sample_rate,channels:format=duration", "-of", "default=nw=1", file},
                      30000);
    if (r.exitCode != 0) return std::nullopt;
    ProbeInfo info;
    std::istringstream lines(r.out);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A value that does not parse, such as "N/A", leaves that field at its default rather than
        // failing the probe.
        try {
            if (key == "codec_name") {
                info.codec = value;
                any = true;
            } else if (key == "sample_rate") {
                info.rate = std::stoi(value);
            } else if (key == "channels") {
                info.channels = std::stoi(value);
            } else if (key == "duration") {
                info.seconds = std::stod(value);
            }
        } catch (...) {
        }
    }
    // Only codec_name is required; without it there is no audio stream and the probe reports
    // nothing.
    if (!any) return std::nullopt;
    return info;
}

// ---------------------------------------------------------------- analysis

double rms(const Pcm& pcm)
{
    if (pcm.samples.empty()) return 0;
    double s = 0;
    for (auto v : pcm.samples) s += double(v) * double(v);
    // RMS over all samples of all channels, scaled so a full-scale square wave measures 1.0.
    return std::sqrt(s / double(pcm.samples.size())) / 32768.0;
}

double powerAt(const Pcm& pcm, double hz)
{
    std::vector<double> x = pcm.mono();
    if (x.empty() || pcm.rate <= 0) return 0;
    // Goertzel filter: a second-order recursion tuned to hz that yields one DFT term without a
    // full FFT.
    const double w = 2 * kPi * hz / pcm.rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power < 0) power = 0;
    // Normalised to amplitude: a sine of amplitude A at hz over the whole buffer measures about A,
    // e.g. 0.5 for a half-scale tone.
    return 2 * std::sqrt(power) / double(x.size());
}

double dominantPitch(const Pcm& pcm)
{
    std::vector<double> x = pcm.mono();
    // An RMS below 1e-4 counts as silence and reports 0 rather than the pitch of noise.
    if (rmsOf(x, 0, x.size()) < 1e-4) return 0;
    return pitchOf(x, 0, x.size(), pcm.rate);
}

std::vector<Gap> findGaps(const Pcm& pcm, double threshold, double minSeconds, bool interiorOnly)
{
    std::vector<double> x = pcm.mono();
    std::vector<Gap> gaps;
    if (pcm.rate <= 0) return gaps;
    // 5 ms windows, e.g. 220 samples at 44100 Hz; a partial window at the end is not examined.
    const std::size_t win = std::max<std::size_t>(1, std::size_t(pcm.rate * 0.005));
    const std::size_t windows = x.size() / win;
    std::size_t runStart = 0;
    bool inRun = false;
    auto close = [&](std::size_t endWindow) {
        // Start and length come from window indices, so both are multiples of the window duration.
        Gap g{double(runStart * win) / pcm.rate, double((endWindow - runStart) * win) / pcm.rate};
        bool leading = runStart == 0;
        bool trailing = endWindow == windows;
        // The small epsilon keeps a gap of exactly minSeconds from being lost to rounding; with
        // interiorOnly, runs touching either end are left out.
        if (g.length + 1e-9 >= minSeconds && !(interiorOnly && (leading || trailing))) gaps.push_back(g);
    };
    for (std::size_t w = 0; w < windows; ++w) {
        bool quiet = rmsOf(x, w * win, win) < threshold;
        if (quiet && !inRun) {
            inRun = true;
            runStart = w;
        } else if (!quiet && inRun) {
            inRun = false;
            close(w);
        }
    }
    // A quiet run still open at the end is closed at windows, which marks it as trailing.
    if (inRun) close(windows);
    return gaps;
}

std::vector<ToneRun> toneRuns(const Pcm& pcm, double windowSeconds, double tolerance, double silenceThreshold,
                              double minSeconds)
{
    std::vector<double> x = pcm.mono();
    std::vector<ToneRun> runs;
    if (pcm.rate <= 0 || windowSeconds <= 0) return runs;
    // At least 16 samples per window, the minimum pitchOf needs to report a pitch.
    const std::size_t win = std::max<std::size_t>(16, std::size_t(pcm.rate * windowSeconds));
    auto same = [&](double a, double b) {
        // A pitch of 0 means silence, and silence matches only silence.
        if (a == 0 || b == 0) return a == b;
        // The tolerance is relative to the larger pitch: with 0.02, 440 and 448 Hz match because 8
        // ≤ 8.96.
        return std::fabs(a - b) <= tolerance * std::max(a, b);
    };
    auto addOrMerge = [&](std::vector<ToneRun>& list, const ToneRun& r) {
        if (!list.empty() && same(list.back().pitch, r.pitch)) {
            ToneRun& b = list.back();
            double total = b.length + r.length;
            // The merged pitch is a length-weighted average; merged silence stays at 0.
            if (b.pitch > 0) b.pitch = (b.pitch * b.length + r.pitch * r.length) / total;
            // The run is extended to the end of the new one, so any time between them is absorbed.
            b.length = r.start + r.length - b.start;
        } else {
            list.push_back(r);
        }
    };
    for (std::size_t from = 0; from + win <= x.size(); from += win) {
        double p = rmsOf(x, from, win) < silenceThreshold ? 0 : pitchOf(x, from, win, pcm.rate);
        addOrMerge(runs, ToneRun{double(from) / pcm.rate, double(win) / pcm.rate, p});
    }
    // Runs shorter than minSeconds are dropped, and the neighbours this leaves side by side are
    // merged again, so 440 Hz, a short glitch, 440 Hz becomes one run covering the glitch.
    std::vector<ToneRun> kept;
    for (const ToneRun& r : runs)
        if (r.length + 1e-9 >= minSeconds) addOrMerge(kept, r);
    return kept;
}

bool near(double measured, double expected, double tolerance)
{
    // With an expected value of 0 the tolerance is absolute; otherwise it is relative, so
    // near(445, 440, 0.02) holds because 5 ≤ 8.8.
    if (expected == 0) return std::fabs(measured) <= tolerance;
    return std::fabs(measured - expected) <= tolerance * std::fabs(expected);
}

// ---------------------------------------------------------------- processes

RunResult run(const std::vector<std::string>& argv, int timeoutMs, const std::string& input)
{
    RunResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these pipe ends out of the child; the dup2 copies on 0, 1 and 2 do not carry
    // the flag and stay open. A failure here returns the default result.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) close(fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    auto args = argvOf(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close the child's ends, or reads would never see end of file after the child
    // exits.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        // A spawn failure is reported in err instead of being thrown.
        result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    int inFd = inPipe[1];
    setNonBlocking(inFd);
    setNonBlocking(outPipe[0]);
    setNonBlocking(errPipe[0]);
    std::size_t written = 0;
    // With no input the child's stdin is closed at once, so it sees end of file immediately.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    // One deadline covers both the reading loop and the wait for exit below.
    const long long deadline = nowMs() + timeoutMs;
    char buf[65536];
    while (outFd >= 0 || errFd >= 0) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outFd >= 0) { fds[n] = {outFd, POLLIN, 0}; iOut = n++; }
        if (errFd >= 0) { fds[n] = {errFd, POLLIN, 0}; iErr = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; iIn = n++; }
        // Poll waits at most 200 ms, so the deadline is rechecked even when nothing happens; EINTR
        // just goes round the loop again.
        if (poll(fds, nfds_t(n), int(std::min<long long>(left, 200))) < 0 && errno != EINTR) break;
        if (iOut >= 0 && fds[iOut].revents) {
            ssize_t got = read(outFd, buf, sizeof buf);
            if (got > 0) result.out.append(buf, std::size_t(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR)) { close(outFd); outFd = -1; }
        }
        if (iErr >= 0 && fds[iErr].revents) {
            ssize_t got = read(errFd, buf, sizeof buf);
            if (got > 0) {
                // stderr stops growing once it holds 64 KiB, but the pipe is still drained so the
                // child never blocks on a full pipe.
                if (result.err.size() < 65536) result.err.append(buf, std::size_t(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) { close(errFd); errFd = -1; }
        }
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0) written += std::size_t(put);
            // stdin is closed once everything is written or a write fails outright, which gives
            // the child end of file.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    int status = 0;
    // On timeout the child is killed and reaped so no zombie is left, and exitCode is never set
    // from a status.
    if (result.timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    // The pipes closed; the process ends at once or soon after.
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (nowMs() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        sleepMs(5);
    }
    // A child ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Background::Background(const std::vector<std::string>& argv, const std::string& stdoutFile,
                       const std::string& stderrFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from /dev/null; its output files are created or truncated with mode 0644,
    // and an empty name sends that stream to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.empty() ? "/dev/null" : stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto args = argvOf(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn throws, so a constructed Background always has a positive pid.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    pid_ = pid;
}

Background::~Background()
{
    // Asks the process to end with SIGTERM; stop escalates to SIGKILL if it is still alive after 2
    // s.
    if (pid_ > 0 && !reaped_) stop(SIGTERM, 2000);
}

// wait(0) returns nullopt only while the child has not exited.
bool Background::running() { return pid_ > 0 && !wait(0).has_value(); }

std::optional<int> Background::wait(int timeoutMs)
{
    // Without a process the result is -1 at once.
    if (pid_ <= 0) return -1;
    const long long end = nowMs() + timeoutMs;
    while (!reaped_) {
        // Once reaped, the stored status is reused, so waitpid is never called again on a pid that
        // may have been given to another process.
        pid_t w = waitpid(pid_, &status_, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            reaped_ = true;
            status_ = -1;
            break;
        }
        if (nowMs() >= end) return std::nullopt;
        sleepMs(10);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Background::stop(int signal, int timeoutMs)
{
    if (pid_ <= 0) return -1;
    // No signal is sent to a process already reaped.
    if (!reaped_) kill(pid_, signal);
    if (auto code = wait(timeoutMs)) return *code;
    kill(pid_, SIGKILL);
    // After SIGKILL the wait is 5 s; a process still not reaped then gives -1.
    return wait(5000).value_or(-1);
}

namespace {
std::vector<std::string> recorderArgs(const std::string& url, const std::string& raw, const std::string& format)
{
    // Small probing, so that decoding starts after a few frames of a live
    // stream rather than after seconds of it.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning",
                                     "-probesize", "8192", "-analyzeduration", "100000"};
    // An explicit format forces the input demuxer instead of letting ffmpeg guess it from the
    // short probe.
    if (!format.empty()) args.insert(args.end(), {"-f", format});
    // -flush_packets 1 makes the raw file grow as packets are decoded, which is what bytes() and
    // waitForSeconds watch.
    args.insert(args.end(), {"-i", url, "-f", "s16le", "-ac", "2", "-ar", "44100", "-flush_packets", "1", "-y", raw});
    return args;
}
}  // namespace

StreamRecorder::StreamRecorder(const std::string& url, const std::string& rawFile, const std::string& format)
    : raw_(rawFile), errFile_(rawFile + ".log"), proc_(recorderArgs(url, rawFile, format), {}, rawFile + ".log")
{
}

StreamRecorder::~StreamRecorder() = default;

std::size_t StreamRecorder::bytes() const
{
    struct stat st {};
    // Reports the current size on disk, and 0 while ffmpeg has not created the file yet.
    return ::stat(raw_.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

bool StreamRecorder::waitForSeconds(double seconds, int timeoutMs)
{
    // Four bytes per stereo frame, so 2 s needs 88200 × 4 = 352800 bytes.
    const std::size_t want = std::size_t(seconds * 44100) * 4;
    return waitUntil([&] { return bytes() >= want; }, timeoutMs, 20);
}

Pcm StreamRecorder::finish()
{
    // ffmpeg blocked on a live stream may take its time over SIGINT; what it
    // decoded is on disk already (it flushes every packet).
    proc_.stop(SIGINT, 1000);
    std::string data;
    try {
        // A missing or unreadable file yields an empty Pcm rather than an exception.
        data = readFile(raw_);
    } catch (...) {
    }
    return pcmFromBytes(data.data(), data.size());
}

// ---------------------------------------------------------------- helpers

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX with unique characters in place, which is why a mutable,
    // nul-terminated copy is made.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
}

int freePort(bool pairWithNext)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Port 0 lets the kernel choose a free port, which getsockname then reads back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            continue;
        }
        int port = ntohs(a.sin_port);
        bool ok = true;
        // With pairWithNext the following port must also bind; 65535 has no following port, so it
        // is rejected.
        if (pairWithNext) {
            ok = port < 65535;
            if (ok) {
                int fd2 = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in b = a;
                b.sin_port = htons(uint16_t(port + 1));
                ok = fd2 >= 0 && bind(fd2, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
                if (fd2 >= 0) close(fd2);
            }
        }
        // Both sockets are closed before returning, so the port is only known to have been free
        // when checked.
        close(fd);
        if (ok) return port;
    }
    // Reached after 50 attempts, or at once if a socket cannot be created.
    throw std::runtime_error("no free loopback port");
}

long long nowMs()
{
    // The steady clock is unaffected by wall-clock changes; its epoch is arbitrary, so only
    // differences between calls mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace fixtures
