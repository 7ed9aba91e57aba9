/*
 * Builds, once per test process, audio files together with the properties a decoder add-on should
 * report for each. These are tones from the fixtures encoder, WavPack files written through
 * libwavpack, MIDI files assembled byte by byte, shortened copies of some of them, and files that
 * no add-on should accept. All of them share one temporary folder that lasts until the process
 * ends. decoderFixtureSet builds the set on first use, and fixture and fixtureFolder both go
 * through it.
 */
#include "DecoderFixtures.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "orvane_addon.h"
#include "support/AudioFixtures.h"

namespace addontest {

namespace {

fixtures::TempDir& folder()
{
    // As a function-local static, the folder is created on the first call and removed only at
    // exit, so every fixture shares one directory.
    static fixtures::TempDir dir;
    return dir;
}

// Stores the expected stream next to the encoded file. sampleFormat is what the add-on should
// deliver, not the depth of the source, and amplitude comes from the ToneSpec.
FixtureFile tone(const std::string& file, const std::string& format, double hz, double seconds, int rate,
                 int channels, uint32_t sampleFormat, std::vector<std::string> extraArgs = {},
                 std::string codec = {})
{
    fixtures::ToneSpec params = fixtures::tone(hz, seconds, rate, channels);
    params.extraArgs = std::move(extraArgs);
    params.codec = std::move(codec);
    FixtureFile f;
    f.label = file;
    f.path = fixtures::makeTone(folder().path(), file, params);
    f.format = format;
    f.kind = Kind::Whole;
    f.pitch = hz;
    f.seconds = seconds;
    f.rate = uint32_t(rate);
    f.channels = uint32_t(channels);
    f.sampleFormat = sampleFormat;
    f.amplitude = params.amplitude;
    return f;
}

FixtureFile cut(const FixtureFile& whole, const std::string& file, Kind kind)
{
    FixtureFile f = whole;
    f.label = file;
    f.kind = kind;
    const std::string bytes = fixtures::readFile(whole.path);
    // A header cut keeps the first 12 bytes, and a half cut keeps size / 2, for example 5000 of
    // 10001 bytes. Every expectation is copied from the whole file, so a test must use kind to
    // decide what still applies.
    const size_t keep = kind == Kind::CutInHeader ? 12 : bytes.size() / 2;
    f.path = fixtures::writeFile(folder().file(file), bytes.substr(0, keep));
    return f;
}

FixtureFile other(const std::string& file, const std::string& path)
{
    // Only label and path are set; the other fields keep their defaults, since these files have no
    // expected stream.
    FixtureFile f;
    f.label = file;
    f.path = path;
    return f;
}

std::vector<FixtureFile> build()
{
    const std::string dir = folder().path();
    std::vector<FixtureFile> set;
    using fixtures::Broken;

    // FLAC: 16-bit stereo at 44100 Hz, 24-bit mono at 48000 Hz.
    set.push_back(tone("flac16.flac", "FLAC", 440, 1.0, 44100, 2, ORVANE_SAMPLE_S32, {"-sample_fmt", "s16"}));
    set.push_back(tone("flac24.flac", "FLAC", 660, 0.8, 48000, 1, ORVANE_SAMPLE_S32, {"-sample_fmt", "s32"}));
    // A FLAC file behind an ID3v2 tag, as some taggers write them.
    {
        FixtureFile f = tone("plain.flac", "FLAC", 500, 0.5, 44100, 2, ORVANE_SAMPLE_S32, {"-sample_fmt", "s16"});
        std::string tag = std::string("ID3\x04\0\0\0\0\x01\x00", 10) + std::string(128, '\0');  // 128 bytes of padding
        f.label = "id3.flac";
        // The tag is placed in front of the whole encoded file. plain.flac stays on disk, but only
        // the tagged copy, with the tone's expectations, joins the set.
        f.path = fixtures::writeFile(folder().file(f.label), tag + fixtures::readFile(f.path));
        set.push_back(f);
    }
    // WavPack: 16-bit stereo, 32-bit at 96000 Hz, float, six channels (as
    // ffmpeg writes them); 8-bit mono, 24-bit, and hybrid with and without
    // its correction file (as libwavpack's own encoder writes them).
    set.push_back(tone("wv16.wv", "WavPack", 550, 1.0, 44100, 2, ORVANE_SAMPLE_S32, {"-sample_fmt", "s16p"}));
    set.push_back(tone("wv32.wv", "WavPack", 770, 0.6, 96000, 2, ORVANE_SAMPLE_S32, {"-sample_fmt", "s32p"}));
    set.push_back(tone("wvfloat.wv", "WavPack", 880, 0.8, 44100, 1, ORVANE_SAMPLE_FLOAT, {"-sample_fmt", "fltp"}));
    set.push_back(tone("wv6ch.wv", "WavPack", 990, 0.5, 44100, 6, ORVANE_SAMPLE_S32, {"-sample_fmt", "s16p"}));
    const struct {
        const char* label;
        WavPackSpec params;
    } written[] = {
        {"wv8.wv", {330, 0.8, 22050, 1, 8, false, false}},
        {"wv24.wv", {1400, 0.7, 48000, 2, 24, false, false}},
        {"hybrid.wv", {1100, 1.0, 44100, 2, 16, true, true}},
        {"hybridlossy.wv", {1210, 1.0, 44100, 2, 16, true, false}},
    };
    // An amplitude of 0.5 matches the half-scale peak that writeWavPack writes. Each file is
    // expected as S32 whatever its bit depth, the 8-bit one included.
    for (const auto& w : written) {
        FixtureFile f;
        f.label = w.label;
        f.path = folder().file(f.label);
        f.format = "WavPack";
        f.kind = Kind::Whole;
        f.pitch = w.params.hz;
        f.seconds = w.params.seconds;
        f.rate = uint32_t(w.params.rate);
        f.channels = uint32_t(w.params.channels);
        f.sampleFormat = ORVANE_SAMPLE_S32;
        f.amplitude = 0.5;
        writeWavPack(f.path, w.params);
        set.push_back(f);
    }
    // Opus: stereo at 48000 Hz and mono from a 24000 Hz source; both come out
    // as 48000 Hz stereo. Short pages, so that half a file still plays.
    set.push_back(tone("opus.opus", "Opus", 1000, 1.0, 48000, 2, ORVANE_SAMPLE_FLOAT, {"-page_duration", "100000"}));
    set.push_back(tone("opusmono.opus", "Opus", 1300, 1.0, 24000, 1, ORVANE_SAMPLE_FLOAT, {"-page_duration", "100000"}));
    // These fields are changed after tone() so that they describe the decoded stream rather than
    // the mono 24000 Hz source.
    set.back().rate = 48000;
    set.back().channels = 2;
    set.back().amplitude = 0;  // a mono source is mixed to stereo by libopusfile
    // MIDI: one flute note A5 (880 Hz) held for a second.
    {
        FixtureFile f;
        f.label = "note.mid";
        f.path = writeMidi(folder().file(f.label), {{81, 1.0}}, 73);
        f.format = "MIDI";
        f.kind = Kind::Whole;
        // keyFrequency(81) is 440 * 2^(12/12), which is 880 Hz.
        f.pitch = keyFrequency(81);
        f.seconds = 1.0;
        f.rate = 44100;
        f.channels = 2;
        f.sampleFormat = ORVANE_SAMPLE_FLOAT;
        set.push_back(f);
    }

    // The same wrapped in a RIFF RMID file, one note higher.
    {
        // Copies the MIDI fixture's expectations, so only label, pitch and path differ. Key 83
        // gives about 987.8 Hz.
        FixtureFile f = set.back();
        f.label = "rmid.mid";
        f.pitch = keyFrequency(83);
        f.path = fixtures::writeFile(folder().file(f.label), rmidBytes(midiBytes({{83, 1.0}}, 73)));
        set.push_back(f);
    }

    // Each format cut short: inside its header, and in half.
    for (const char* label : {"flac16.flac", "wv16.wv", "opus.opus"}) {
        // Each label was pushed above, so find_if finds it. "flac16.flac" splits into "flac16" and
        // ".flac", which gives "flac16-cutheader.flac".
        const FixtureFile whole = *std::find_if(set.begin(), set.end(), [&](auto& f) { return f.label == label; });
        std::string stem = std::string(label).substr(0, std::string(label).find('.'));
        std::string ext = std::string(label).substr(std::string(label).find('.'));
        set.push_back(cut(whole, stem + "-cutheader" + ext, Kind::CutInHeader));
        set.push_back(cut(whole, stem + "-cuthalf" + ext, Kind::CutHalf));
    }
    {
        // Only the cut copies of the scale join the set. Its 2.0 seconds are eight notes of 0.25
        // s, and no pitch is set because the scale has several.
        FixtureFile whole;
        whole.label = "scale.mid";
        whole.format = "MIDI";
        whole.path = writeMidi(folder().file("scale.mid"), cMajorScale(0.25), 73);
        whole.seconds = 2.0;
        whole.rate = 44100;
        whole.channels = 2;
        whole.sampleFormat = ORVANE_SAMPLE_FLOAT;
        set.push_back(cut(whole, "scale-cutheader.mid", Kind::CutInHeader));
        set.push_back(cut(whole, "scale-cuthalf.mid", Kind::CutHalf));
    }

    // Files of no add-on: formats the engine decodes itself, an Ogg file that
    // is not Opus, and files that are no audio at all.
    set.push_back(other("tone.mp3", fixtures::makeTone(dir, "tone.mp3", fixtures::tone(440, 0.5))));
    set.push_back(other("vorbis.ogg", fixtures::makeTone(dir, "vorbis.ogg", fixtures::tone(440, 0.5))));
    set.push_back(other("tone.wav", fixtures::makeTone(dir, "tone.wav", fixtures::tone(440, 0.5))));
    set.push_back(other("tone.aif", fixtures::makeTone(dir, "tone.aif", fixtures::tone(440, 0.5))));
    for (const char* name : {"empty.flac", "empty.wv", "empty.opus", "empty.mid"})
        set.push_back(other(name, fixtures::makeBroken(dir, name, Broken::Empty)));
    set.push_back(other("random.flac", fixtures::makeBroken(dir, "random.flac", Broken::RandomBytes)));
    set.push_back(other("text.mid", fixtures::makeBroken(dir, "text.mid", Broken::Text)));
    return set;
}

}  // namespace

const std::vector<FixtureFile>& decoderFixtureSet()
{
    // Built on the first call and kept for the rest of the process.
    static const std::vector<FixtureFile> set = build();
    return set;
}

const FixtureFile& fixture(const std::string& label)
{
    for (const FixtureFile& f : decoderFixtureSet())
        if (f.label == label) return f;
    // An unknown label is a test error and throws instead of returning an empty fixture.
    throw std::invalid_argument("no fixture " + label);
}

const std::string& fixtureFolder()
{
    // Called for its side effect, so the files exist before their folder is handed out.
    decoderFixtureSet();
    return folder().path();
}

// ---------------------------------------------------------------- MIDI

std::vector<MidiNote> cMajorScale(double noteSeconds)
{
    std::vector<MidiNote> notes;
    for (int key : {60, 62, 64, 65, 67, 69, 71, 72}) notes.push_back({key, noteSeconds});
    return notes;
}

double keyFrequency(int key)
{
    // Equal temperament with key 69 at 440 Hz, each key a factor of 2^(1/12) apart; key 60 gives
    // about 261.6 Hz.
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}

namespace {

// Writes a MIDI variable-length number: seven bits per byte, most significant first, with the high
// bit set on every byte but the last. 200 is 1*128 + 72, so it is written as 0x81 0x48.
void varLen(std::string& out, uint32_t v)
{
    char bytes[5];
    int n = 0;
    bytes[n++] = char(v & 0x7F);
    while (v >>= 7) bytes[n++] = char((v & 0x7F) | 0x80);
    while (n) out.push_back(bytes[--n]);
}

void be(std::string& out, uint32_t v, int bytes)
{
    // Big-endian, as MIDI uses; 500000 in three bytes is 0x07 0xA1 0x20.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string midiBytes(const std::vector<MidiNote>& notes, int program, double trailingSilence)
{
    const int ticksPerQuarter = 480;
    // A beat of 500000 microseconds makes two beats a second, so one second is 960 ticks and a
    // 0.25 s note is 240.
    const double ticksPerSecond = ticksPerQuarter * 2.0;  // 120 beats a minute
    std::string track;
    varLen(track, 0);
    track += "\xFF\x51\x03";
    be(track, 500000, 3);  // microseconds a beat
    varLen(track, 0);
    track.push_back(char(0xC0));
    track.push_back(char(program));
    uint32_t pending = 0;  // ticks until the next event
    for (const MidiNote& n : notes) {
        // Each note-on waits for the previous note's length. A released note sends its note-off
        // after its own length and resets the wait to 0. An unreleased note leaves its length
        // pending, so the next note starts after it without stopping it.
        varLen(track, pending);
        track.push_back(char(0x90));
        track.push_back(char(n.key));
        track.push_back(char(100));
        pending = uint32_t(std::lround(n.seconds * ticksPerSecond));
        if (n.released) {
            varLen(track, pending);
            track.push_back(char(0x80));
            track.push_back(char(n.key));
            track.push_back(char(0));
            pending = 0;
        }
    }
    // The end-of-track event waits for whatever is still pending plus the trailing silence.
    varLen(track, pending + uint32_t(std::lround(trailingSilence * ticksPerSecond)));
    track += std::string("\xFF\x2F\x00", 3);

    // The header is written last because the MTrk length needs the finished track's size.
    std::string file = "MThd";
    be(file, 6, 4);
    be(file, 0, 2);  // format 0
    be(file, 1, 2);  // one track
    be(file, ticksPerQuarter, 2);
    file += "MTrk";
    be(file, uint32_t(track.size()), 4);
    return file + track;
}

std::string rmidBytes(const std::string& midi)
{
    // RIFF sizes are little-endian, unlike the MIDI data inside them.
    auto le32 = [](uint32_t v) {
        return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    };
    std::string info = "LIST" + le32(12) + "INFOINAM" + le32(0);  // a chunk before the data, as real ones have
    // RIFF chunks are padded to an even length without counting the pad in their size, so 51 bytes
    // of MIDI make a 60-byte chunk.
    std::string data = "data" + le32(uint32_t(midi.size())) + midi + (midi.size() % 2 ? std::string(1, '\0') : "");
    // The RIFF size counts the RMID form type and both chunks, but not its own 8-byte header.
    return "RIFF" + le32(uint32_t(4 + info.size() + data.size())) + "RMID" + info + data;
}

std::string writeMidi(const std::string& path, const std::vector<MidiNote>& notes, int program,
                      double trailingSilence)
{
    return fixtures::writeFile(path, midiBytes(notes, program, trailingSilence));
}

// ---------------------------------------------------------------- WavPack

namespace {

// libwavpack's output callback: id is the FILE passed to WavpackOpenFileOutput, and it returns
// nonzero only when every byte was written.
int writeBlock(void* id, void* data, int32_t bytes)
{
    auto* f = static_cast<std::FILE*>(id);
    return f && std::fwrite(data, 1, size_t(bytes), f) == size_t(bytes);
}

}  // namespace

void writeWavPack(const std::string& path, const WavPackSpec& params, std::vector<int32_t>* samples)
{
    // The frame count is truncated, so 0.8 s at 22050 Hz gives 17640 frames.
    const size_t frames = size_t(params.seconds * params.rate);
    // Half of full scale: for 16 bits, (1 << 15) - 1 is 32767, so peak is 16383.5. The same value
    // goes to every channel.
    const double peak = 0.5 * double((int64_t(1) << (params.bits - 1)) - 1);
    std::vector<int32_t> pcm(frames * size_t(params.channels));
    for (size_t i = 0; i < frames; ++i) {
        const int32_t v = int32_t(std::lround(peak * std::sin(2 * M_PI * params.hz * double(i) / params.rate)));
        for (int c = 0; c < params.channels; ++c) pcm[i * size_t(params.channels) + size_t(c)] = v;
    }
    if (samples) *samples = pcm;

    auto closer = [](std::FILE* f) { return f ? std::fclose(f) : 0; };
    // The unique_ptr deleters close both files on every path, the throws below included, and only
    // after WavpackCloseFile.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> wv(std::fopen(path.c_str(), "wb"), closer);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> wvc(
        params.withCorrection ? std::fopen((path + "c").c_str(), "wb") : nullptr, closer);
    if (!wv || (params.withCorrection && !wvc)) throw std::runtime_error("cannot create " + path);
    WavpackContext* wpc = WavpackOpenFileOutput(writeBlock, wv.get(), wvc.get());
    WavpackConfig config{};
    config.bytes_per_sample = (params.bits + 7) / 8;
    config.bits_per_sample = params.bits;
    config.num_channels = params.channels;
    config.channel_mask = params.channels == 1 ? 4 : 3;
    config.sample_rate = params.rate;
    if (params.hybrid) {
        config.bitrate = 3.0f;  // bits a sample: clearly lossy
        config.flags = CONFIG_HYBRID_FLAG | (params.withCorrection ? CONFIG_CREATE_WVC : 0);
    }
    // Each step runs only when the one before it succeeded, and all frames are packed in a single
    // call.
    bool ok = WavpackSetConfiguration64(wpc, &config, int64_t(frames), nullptr) && WavpackPackInit(wpc) &&
              WavpackPackSamples(wpc, pcm.data(), uint32_t(frames)) && WavpackFlushSamples(wpc);
    // The message is read before WavpackCloseFile, which frees the context.
    std::string error = ok ? std::string() : WavpackGetErrorMessage(wpc);
    WavpackCloseFile(wpc);
    if (!ok) throw std::runtime_error("WavPack encoder: " + error);
}

}  // namespace addontest
