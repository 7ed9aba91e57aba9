// Loudness through the engine: measurements agree with FFmpeg's ebur128 filter
// on the same files (built-in formats and an add-on's), silence and damaged
// files are told apart, and a stream's gain reaches what it delivers (to the
// caller and to an encoder) exactly, held at full scale.
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "EngineTestSupport.h"

using namespace audio;
using namespace fixtures;
using enginetest::InitedEngine;
using enginetest::readAll;

namespace {

// The FLAC add-on comes from the program's Plug-ins folder; the first test loads it so that the
// .flac case decodes through it.
const std::string kFlacAddon = std::string(ORVANE_PROGRAM_DIR) + "/Plug-ins/bassflac.so";

// Opens a decoding stream, sets the gain only when one is given, reads every sample and frees the
// stream; a failed open is recorded as a test failure without stopping the read.
Pcm decodeWithGain(AudioLibrary& lib, const std::string& path, std::optional<float> gain)
{
    HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_NE(s, 0u) << path;
    if (gain) {
        EXPECT_TRUE(lib.setStreamGain(s, *gain)) << lib.BASS_ErrorGetCode();
    }
    Pcm pcm = readAll(lib, s);
    lib.BASS_StreamFree(s);
    return pcm;
}

// What the engine should deliver for a sample at a gain: rounded to nearest,
// held at full scale.
std::int16_t scaled(std::int16_t v, double gain)
{
    // For example 20000 at gain 2.5 gives 50000, held at 32767, and -3 at 0.5 gives -1.5, which
    // lround rounds away from zero to -2.
    return std::int16_t(std::clamp(std::lround(double(v) * gain), -32768L, 32767L));
}

}  // namespace

TEST(Loudness, MeasuresWhatFfmpegMeasures)
{
    TempDir dir;
    InitedEngine e;
    ASSERT_NE(e.lib().BASS_PluginLoad(kFlacAddon.c_str(), 0), 0u) << "the FLAC add-on: " << kFlacAddon;
    struct Case {
        const char* file;
        const char* source;
        double lufs;
    } cases[] = {
        {"noise.mp3", "anoisesrc=c=pink:a=0.5:seed=7", -30.0},
        {"tone.ogg", "sine=f=523", -20.0},
        {"tone.wav", "sine=f=330", -10.0},
        {"mixed.mp3", "anoisesrc=c=white:a=0.1:seed=3", -23.0},
        {"noise.flac", "anoisesrc=c=brown:a=0.5:seed=5", -18.0},  // through the add-on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each file is generated at a target loudness over 4 s and measured both by FFmpeg's
        // ebur128 and by the engine, which must agree within 0.2 LU integrated, 0.5 dB true peak
        // and 0.1 s of length, leaving no error code set.
        const std::string path = makeAtLoudness(dir.path(), c.file, c.source, c.lufs, 4.0);
        const Loudness ref = ebur128(path);
        const auto got = e.lib().measureLoudness(path.c_str(), nullptr);
        ASSERT_TRUE(got) << e.lib().BASS_ErrorGetCode();
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_OK);
        EXPECT_NEAR(got->integratedLufs, ref.integrated, 0.2);
        EXPECT_NEAR(got->truePeakDbtp, ref.truePeak, 0.5);
        EXPECT_NEAR(got->seconds, 4.0, 0.1);
    }
}

TEST(Loudness, SilenceAndFilesThatDoNotDecode)
{
    TempDir dir;
    InitedEngine e;
    {
        SCOPED_TRACE("digital silence");
        const std::string silent = makeTone(dir.path(), "silent.wav", tone(0, 2.0));
        const auto got = e.lib().measureLoudness(silent.c_str(), nullptr);
        ASSERT_TRUE(got);
        // All-zero input has no measurable loudness, so both values must be negative infinity
        // rather than a large finite number or NaN.
        EXPECT_TRUE(std::isinf(got->integratedLufs) && got->integratedLufs < 0) << got->integratedLufs;
        EXPECT_TRUE(std::isinf(got->truePeakDbtp) && got->truePeakDbtp < 0) << got->truePeakDbtp;
    }
    const std::string good = makeTone(dir.path(), "good.mp3", tone(440, 1.0));
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {dir.file("missing.mp3"), BASS_ERROR_FILEOPEN},
        {dir.path(), BASS_ERROR_FILEOPEN},
        {makeBroken(dir.path(), "text.mp3", Broken::Text), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "empty.ogg", Broken::Empty), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "noise.wav", Broken::RandomBytes), BASS_ERROR_FILEFORM},
    };
    // A missing file and a folder must fail with BASS_ERROR_FILEOPEN, while files that exist but
    // do not decode must fail with BASS_ERROR_FILEFORM, which is how the two kinds are told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(e.lib().measureLoudness(c.path.c_str(), nullptr));
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), c.code);
    }
    // A null path is reported like a file that cannot be opened.
    EXPECT_FALSE(e.lib().measureLoudness(nullptr, nullptr));
    EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    {
        SCOPED_TRACE("cancelled");
        // A cancel flag already set ends the measurement with BASS_ERROR_ENDED; the same file then
        // measures once the flag is cleared, showing the failure came from the flag.
        std::atomic<bool> cancel{true};
        EXPECT_FALSE(e.lib().measureLoudness(good.c_str(), &cancel));
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        cancel = false;
        EXPECT_TRUE(e.lib().measureLoudness(good.c_str(), &cancel));
    }
}

TEST(StreamGain, ScalesEverySampleDeliveredAndHoldsAtFullScale)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    ToneSpec loud = tone(440, 1.0);
    // At 0.6 of full scale, gains up to 1 / 0.6, about 1.67, stay in range; the 2.5 case goes past
    // it.
    loud.amplitude = 0.6;
    const std::string path = makeTone(dir.path(), "loud.wav", loud);
    const Pcm unity = decodeWithGain(lib, path, std::nullopt);
    ASSERT_GT(unity.frames(), 40000u);
    // Gain 0 must give silence and 1/3 exercises rounding; every sample may differ from the
    // rounded expectation by at most 1.
    for (double gain : {0.5, 1.0 / 3.0, 0.0, 2.5}) {
        SCOPED_TRACE(gain);
        const Pcm got = decodeWithGain(lib, path, float(gain));
        ASSERT_EQ(got.samples.size(), unity.samples.size());
        std::size_t wrong = 0, held = 0;
        for (std::size_t i = 0; i < got.samples.size(); ++i) {
            // The expectation uses float(gain), the value the engine was given, so 1/3 is compared
            // at the engine's float precision.
            if (std::abs(got.samples[i] - scaled(unity.samples[i], float(gain))) > 1) ++wrong;
            if (got.samples[i] == 32767 || got.samples[i] == -32768) ++held;
        }
        EXPECT_EQ(wrong, 0u);
        // 0.6 of full scale times 2.5 passes it: held there, never wrapped.
        if (gain > 1.0) {
            EXPECT_GT(held, got.samples.size() / 4);
        }
    }
    {
        SCOPED_TRACE("changed half-way: from the next sample on");
        HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        std::vector<std::int16_t> first(22050 * 2);
        // 44100 samples (88200 bytes) are read at unity first and then the gain changes; that
        // first part must equal the unity decode exactly and the rest must be scaled by 0.25 from
        // the very next sample.
        ASSERT_EQ(lib.BASS_ChannelGetData(s, first.data(), DWORD(first.size() * 2)), first.size() * 2);
        ASSERT_TRUE(lib.setStreamGain(s, 0.25f));
        Pcm rest = readAll(lib, s);
        lib.BASS_StreamFree(s);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), unity.samples.begin()));
        ASSERT_EQ(first.size() + rest.samples.size(), unity.samples.size());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < rest.samples.size(); ++i)
            if (std::abs(rest.samples[i] - scaled(unity.samples[first.size() + i], 0.25)) > 1) ++wrong;
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(StreamGain, ReachesTheEncoderOfAPlayingStream)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    const std::string path = makeTone(dir.path(), "a.wav", tone(660, 0.8));
    const Pcm unity = decodeWithGain(lib, path, std::nullopt);
    const std::string out = dir.file("out.raw");
    // Without BASS_STREAM_DECODE the stream plays, and the encoder receives its PCM as played;
    // with no header, dd writes the raw samples to out.raw for comparison with the unity decode at
    // half gain.
    HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, 0);
    ASSERT_TRUE(lib.setStreamGain(s, 0.5f));
    HENCODE enc = lib.BASS_Encode_Start(s, ("dd \"of=" + out + "\" bs=65536 status=none").c_str(), BASS_ENCODE_NOHEAD);
    ASSERT_NE(enc, 0u);
    ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
    // Playback must reach its end before the encoder is stopped, so the file holds the whole tone.
    ASSERT_TRUE(waitUntil([&] { return lib.BASS_ChannelIsActive(s) == BASS_ACTIVE_STOPPED; }, 5000, 5));
    ASSERT_TRUE(lib.BASS_Encode_Stop(enc));
    const std::string bytes = readFile(out);
    const Pcm got = pcmFromBytes(bytes.data(), bytes.size());
    ASSERT_EQ(got.samples.size(), unity.samples.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.samples.size(); ++i)
        if (std::abs(got.samples[i] - scaled(unity.samples[i], 0.5)) > 1) ++wrong;
    EXPECT_EQ(wrong, 0u);
}

TEST(StreamGain, RefusesUnknownStreamsAndGainsOutOfRange)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    const std::string path = makeTone(dir.path(), "a.wav", tone(440, 0.2));
    HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(s, 0u);
    // s + 1000 is used as a handle that no stream has, and must be refused with BASS_ERROR_HANDLE.
    EXPECT_FALSE(lib.setStreamGain(s + 1000, 1.0f));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // Negative, above-1000, NaN and infinite gains are refused, while 0 and 1000 themselves are
    // accepted below, so the accepted range is 0 to 1000 inclusive.
    for (float bad : {-0.5f, 1000.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(lib.setStreamGain(s, bad));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    }
    EXPECT_TRUE(lib.setStreamGain(s, 1000.0f));
    EXPECT_TRUE(lib.setStreamGain(s, 0.0f));
    lib.BASS_StreamFree(s);
    // A freed stream's handle is refused in the same way as an unknown one.
    EXPECT_FALSE(lib.setStreamGain(s, 1.0f));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}
