// Decoding streams: every built-in format and the add-ons deliver 44100 Hz
// stereo at the source's pitch and level; broken files fail with the right
// code instead of crashing, hanging or playing noise.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "EngineTestSupport.h"

using namespace audio;
using namespace fixtures;
using enginetest::InitedEngine;
using enginetest::readAll;

namespace {

// Copies channel c out of interleaved samples, where frame f's sample sits at f * channels + c;
// for stereo, c = 1 and f = 3 read index 7. The result is mono at the source rate, and c must be
// below pcm.channels.
Pcm channel(const Pcm& pcm, int c)
{
    Pcm out;
    out.channels = 1;
    out.rate = pcm.rate;
    for (std::size_t f = 0; f < pcm.frames(); ++f) out.samples.push_back(pcm.samples[f * pcm.channels + c]);
    return out;
}

// The stream holds 'seconds' of a tone at 'hz' in both channels, each at the
// tone's own amplitude (0.5), at 44100 Hz.
void expectTone(const Pcm& pcm, double hz, double seconds, double lengthTolerance = 0.06)
{
    // The length may be off by lengthTolerance seconds, 0.06 by default, to allow for encoder and
    // decoder padding at the ends.
    EXPECT_NEAR(pcm.seconds(), seconds, lengthTolerance);
    // Pitch and level are measured away from both ends, so onsets and tails that codecs smear
    // cannot skew them.
    Pcm middle = pcm.sliceSeconds(0.1, seconds - 0.2);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c == 0 ? "left" : "right");
        Pcm one = channel(middle, c);
        EXPECT_TRUE(near(dominantPitch(one), hz, 0.01)) << dominantPitch(one) << " Hz, wanted " << hz;
        // A level of 0.5 in each channel means a mono source is copied to both sides at full
        // level, not split between them.
        EXPECT_NEAR(powerAt(one, hz), 0.5, 0.05);
    }
}

// Variant 2 gives TEST_ADDON_DIR/basstesttone2.so.
std::string addonPath(int variant) { return std::string(TEST_ADDON_DIR) + "/basstesttone" + std::to_string(variant) + ".so"; }

}  // namespace

TEST(Decode, EveryBuiltInFormatDeliversStereo44100AtItsOwnPitchAndLevel)
{
    TempDir dir;
    InitedEngine e;
    // An empty codec leaves the choice to makeTone's default for the file's extension; only the
    // 24-bit WAV names one.
    struct Case {
        const char* file;
        double hz;
        int rate;
        int channels;
        const char* codec;
    } cases[] = {
        {"a.wav", 440, 44100, 2, ""},
        {"b.wav", 330, 96000, 1, "pcm_s24le"},  // 24-bit mono at 96 kHz
        {"c.mp3", 523.25, 48000, 1, ""},        // 48 kHz mono MP3
        {"d.mp3", 660, 22050, 2, ""},
        {"e.mp2", 700, 32000, 2, ""},           // MPEG layer 2
        {"f.ogg", 880, 22050, 1, ""},
        {"g.ogg", 392, 48000, 2, ""},
        {"h.aiff", 1000, 44100, 2, ""},
        {"i.aiff", 250, 8000, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ToneSpec params = tone(c.hz, 1.0, c.rate, c.channels);
        params.codec = c.codec;
        std::string path = makeTone(dir.path(), c.file, params);
        // The first argument false means the second is a path, and BASS_STREAM_DECODE lets the
        // test pull samples with BASS_ChannelGetData instead of playing them.
        HSTREAM s = e.lib().BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(s, 0u) << "error " << e.lib().BASS_ErrorGetCode();
        Pcm pcm = readAll(e.lib(), s);
        expectTone(pcm, c.hz, 1.0);
        // Exhausted: stopped, and more data is an error with its code.
        char buf[64];
        EXPECT_EQ(e.lib().BASS_ChannelIsActive(s), BASS_ACTIVE_STOPPED);
        // Once a stream is drained, another read returns BASS_DATA_ERROR and sets BASS_ERROR_ENDED
        // rather than returning zero bytes.
        EXPECT_EQ(e.lib().BASS_ChannelGetData(s, buf, sizeof buf), BASS_DATA_ERROR);
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        EXPECT_TRUE(e.lib().BASS_StreamFree(s));
    }
}

TEST(Decode, MpegLayer1AndMp3WithLargeCoverArtPlay)
{
    TempDir dir;
    InitedEngine e;
    // Layer I, mono and stereo: the mono one at the stereo one's level in
    // each channel.
    double stereoLevel = 0;
    // Stereo runs first so that stereoLevel is set before the mono file is compared against it.
    for (int channels : {2, 1}) {
        SCOPED_TRACE(channels);
        std::string path = makeLayer1Tone(dir.path(), "t" + std::to_string(channels) + ".mp1", 3, 1.0, channels);
        HSTREAM s = e.lib().BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(s, 0u) << e.lib().BASS_ErrorGetCode();
        Pcm middle = readAll(e.lib(), s).sliceSeconds(0.1, 0.7);
        ASSERT_GT(middle.seconds(), 0.69);
        for (int c = 0; c < 2; ++c) {
            Pcm one = channel(middle, c);
            EXPECT_TRUE(near(dominantPitch(one), layer1TonePitch(3), 0.01)) << dominantPitch(one);
            // Both stereo channels write stereoLevel, so the right channel's level is the one the
            // mono channels are compared with.
            if (channels == 2)
                stereoLevel = rms(one);
            else
                EXPECT_NEAR(rms(one), stereoLevel, 0.01);
        }
    }
    // An MP3 behind an ID3v2 tag larger than FFmpeg's probing buffer.
    RunResult picture = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "nullsrc=s=900x900,geq=random(1)*255:128:128", "-frames:v", "1", dir.file("cover.png")});
    // The per-pixel random pattern keeps the PNG from compressing, which is what makes the cover,
    // and so the tag, large.
    ASSERT_EQ(picture.exitCode, 0) << picture.err;
    std::string plain = makeTone(dir.path(), "plain.mp3", tone(440, 1.0));
    // The tone's audio and the picture are copied into one MP3, with the picture stored in an
    // ID3v2.3 tag ahead of the audio.
    RunResult mux = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", plain, "-i",
                         dir.file("cover.png"), "-map", "0", "-map", "1", "-c", "copy", "-id3v2_version", "3",
                         dir.file("cover.mp3")});
    ASSERT_EQ(mux.exitCode, 0) << mux.err;
    // Over 1 MiB guarantees the tag is large enough for the case under test; a smaller result
    // would not exercise the long skip.
    ASSERT_GT(readFile(dir.file("cover.mp3")).size(), std::size_t(1) << 20);
    HSTREAM s = e.lib().BASS_StreamCreateFile(false, dir.file("cover.mp3").c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(s, 0u) << e.lib().BASS_ErrorGetCode();
    expectTone(readAll(e.lib(), s), 440, 1.0);
}

TEST(Decode, DataComesInWholeFramesAndMatchesFfmpeg)
{
    TempDir dir;
    InitedEngine e;
    std::string path = makeTone(dir.path(), "t.wav", tone(440, 0.5));
    HSTREAM s = e.lib().BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(s, 0u);
    // The buffer has room for the full 28002-byte request.
    std::vector<char> buf(28002);
    // The server broadcast asks for 28002 bytes: whole frames come back.
    EXPECT_EQ(e.lib().BASS_ChannelGetData(s, buf.data(), 28002), 28000u);
    // Three bytes are less than one frame, so nothing comes back and nothing is consumed.
    EXPECT_EQ(e.lib().BASS_ChannelGetData(s, buf.data(), 3), 0u);
    // The rest is read in 4096-byte chunks, continuing from frame 7000.
    Pcm ours = readAll(e.lib(), s, 4096);
    // A WAV file at 44100 Hz stereo passes through unchanged.
    Pcm theirs = decode(path);
    // The 28000 bytes already taken are 14000 samples, so what remains plus 14000 must equal
    // FFmpeg's whole decode.
    ASSERT_EQ(ours.samples.size() + 28000 / 2, theirs.samples.size());
    EXPECT_TRUE(std::equal(ours.samples.begin(), ours.samples.end(), theirs.samples.begin() + 28000 / 2));
}

TEST(Decode, BrokenFilesFailWithTheirCode)
{
    TempDir dir;
    InitedEngine e;
    std::string mp3 = makeTone(dir.path(), "good.mp3", tone(440, 1.0));
    std::string wav = makeTone(dir.path(), "good.wav", tone(440, 1.0));
    std::string ogg = makeTone(dir.path(), "good.ogg", tone(440, 1.0));
    std::string flac = makeTone(dir.path(), "good.flac", tone(440, 1.0));
    std::string opus = makeTone(dir.path(), "good.opus", tone(440, 1.0, 48000));
    // A directory with an audio extension must fail to open instead of being read as a file.
    std::filesystem::create_directory(dir.file("folder.mp3"));
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {dir.file("missing.mp3"), BASS_ERROR_FILEOPEN},
        {dir.file("folder.mp3"), BASS_ERROR_FILEOPEN},
        {"", BASS_ERROR_FILEOPEN},
        {makeBroken(dir.path(), "empty.mp3", Broken::Empty), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "cut.mp3", Broken::Truncated, mp3, 300), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "cut.wav", Broken::Truncated, wav, 40), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "header-only.wav", Broken::Truncated, wav, 44), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "cut.ogg", Broken::Truncated, ogg, 200), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "noise.mp3", Broken::RandomBytes), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "text.mp3", Broken::Text), BASS_ERROR_FILEFORM},
        {makeBroken(dir.path(), "text.wav", Broken::Text), BASS_ERROR_FILEFORM},
        // Formats FFmpeg could read but that belong to add-ons, none loaded.
        {flac, BASS_ERROR_FILEFORM},
        {opus, BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Creating a stream for playback must fail the same way as a decode-only stream, with the
        // same code.
        for (DWORD flags : {BASS_STREAM_DECODE, DWORD(0)}) {
            EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, c.path.c_str(), 0, 0, flags), 0u);
            EXPECT_EQ(e.lib().BASS_ErrorGetCode(), c.code);
        }
    }
    // A null name is an open failure, like the empty string.
    EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, nullptr, 0, 0, 0), 0u);
    EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
}

TEST(Decode, FullyRandomBytesNamedMp3NeverPlay)
{
    // Unfiltered random data holds MPEG frame syncs by chance; whatever
    // FFmpeg makes of them, a stream of noise must not come out.
    TempDir dir;
    InitedEngine e;
    // The fixed seed makes every run write the same eight files.
    std::mt19937 gen(7);
    for (int i = 0; i < 8; ++i) {
        // Sizes cycle through 16, 32, 64 and 128 KiB; i = 5 gives 16 KiB << 1 = 32 KiB.
        std::string bytes(std::size_t(16 * 1024) << (i % 4), '\0');
        for (char& c : bytes) c = char(gen());
        std::string path = writeFile(dir.file("r" + std::to_string(i) + ".mp3"), bytes);
        EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u) << path;
        // The expected code is a format error, not an open error: the file opens but is judged not
        // to be audio.
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    }
}

TEST(Decode, DamageInTheMiddleEndsTheStreamEarlyAtWorst)
{
    TempDir dir;
    InitedEngine e;
    std::string mp3 = makeTone(dir.path(), "good.mp3", tone(440, 2.0));
    std::string wav = makeTone(dir.path(), "good.wav", tone(440, 2.0));
    std::string ogg = makeTone(dir.path(), "good.ogg", tone(440, 2.0));
    // Garbage over 60 % to 70 % of the file, past the headers.
    auto damaged = [&](const std::string& src, const std::string& name) {
        std::string bytes = readFile(src);
        // Reseeding on each call gives every format the same garbage pattern.
        std::mt19937 gen(3);
        // For a 100000-byte file, bytes 60000 up to 69999 are overwritten; the integer division
        // rounds both bounds down.
        for (std::size_t i = bytes.size() * 6 / 10; i < bytes.size() * 7 / 10; ++i) bytes[i] = char(gen());
        return writeFile(dir.file(name), bytes);
    };
    struct Case {
        std::string path;
        double minSeconds, maxSeconds;
    } cases[] = {
        {damaged(mp3, "hole.mp3"), 1.1, 2.1},
        {damaged(ogg, "hole.ogg"), 0.9, 2.1},  // FFmpeg stops at the broken page
        {damaged(wav, "hole.wav"), 1.99, 2.01},  // PCM damage is only noise
        {makeBroken(dir.path(), "half.mp3", Broken::Truncated, mp3, readFile(mp3).size() / 2), 0.9, 1.1},
        {makeBroken(dir.path(), "half.wav", Broken::Truncated, wav, readFile(wav).size() / 2), 0.95, 1.05},
        // (a short Ogg file is half headers)
        {makeBroken(dir.path(), "cut.ogg", Broken::Truncated, ogg, readFile(ogg).size() * 3 / 4), 0.6, 1.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HSTREAM s = e.lib().BASS_StreamCreateFile(false, c.path.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(s, 0u) << e.lib().BASS_ErrorGetCode();
        Pcm pcm = readAll(e.lib(), s);
        // Each case's range says how far decoding may get before the damage stops it.
        EXPECT_GE(pcm.seconds(), c.minSeconds);
        EXPECT_LE(pcm.seconds(), c.maxSeconds);
        // What did come is the tone from the start.
        EXPECT_TRUE(near(dominantPitch(pcm.sliceSeconds(0.1, 0.5)), 440, 0.01));
        // Freed here because the loop creates a new stream for each case.
        e.lib().BASS_StreamFree(s);
    }
}

TEST(Decode, MemoryAndFileRegionsDecodeLikeTheFile)
{
    TempDir dir;
    InitedEngine e;
    std::string path = makeTone(dir.path(), "t.ogg", tone(660, 0.5, 48000, 1));
    std::string bytes = readFile(path);
    // 1000 'x' bytes before and 500 'y' bytes after the Ogg data; the regions below must skip both
    // and read only the real file.
    std::string padded = std::string(1000, 'x') + bytes + std::string(500, 'y');
    std::string paddedPath = writeFile(dir.file("padded.bin"), padded);

    HSTREAM whole = e.lib().BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    // With true, the second argument is a memory block, read from offset 0 for the file's length.
    HSTREAM mem = e.lib().BASS_StreamCreateFile(true, bytes.data(), 0, bytes.size(), BASS_STREAM_DECODE);
    // Offset 1000 in the padded block skips the 'x' bytes, and the length stops before the 'y'
    // bytes.
    HSTREAM memRegion = e.lib().BASS_StreamCreateFile(true, padded.data(), 1000, bytes.size(), BASS_STREAM_DECODE);
    // The same region, read from the padded file on disk.
    HSTREAM fileRegion = e.lib().BASS_StreamCreateFile(false, paddedPath.c_str(), 1000, bytes.size(), BASS_STREAM_DECODE);
    // A zero handle from any of the four creations fails the test.
    ASSERT_TRUE(whole && mem && memRegion && fileRegion) << e.lib().BASS_ErrorGetCode();
    Pcm reference = readAll(e.lib(), whole);
    expectTone(reference, 660, 0.5);
    // Each way of reading the same bytes must give exactly the samples of the plain file.
    EXPECT_EQ(readAll(e.lib(), mem).samples, reference.samples);
    EXPECT_EQ(readAll(e.lib(), memRegion).samples, reference.samples);
    EXPECT_EQ(readAll(e.lib(), fileRegion).samples, reference.samples);
    // A region past the end, or an empty memory block.
    EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, paddedPath.c_str(), padded.size() + 10, 0, 0), 0u);
    EXPECT_EQ(e.lib().BASS_StreamCreateFile(true, bytes.data(), 0, 0, 0), 0u);
    // Only the empty memory block's code is checked, since each failure replaces the previous
    // code.
    EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

TEST(Decode, AddOnsDecodeWhatTheBuiltInsDoNotInLoadOrder)
{
    TempDir dir;
    std::string toneFloat = writeFile(dir.file("a.tone"), "TONE 440 0.5 8000 1 float\n");
    std::string toneS32 = writeFile(dir.file("b.tone"), "TONE 300 0.5 96000 6 s32\n");
    std::string toneS16 = writeFile(dir.file("c.tone"), "TONE 500 0.5 44100 2 s16\n");
    std::string corrupt = writeFile(dir.file("d.tone"), "BAD data\n");
    std::string unknown = writeFile(dir.file("e.tone"), "something else\n");
    std::string wav = makeTone(dir.path(), "f.wav", tone(1000, 0.5));
    // factor scales every expected pitch: with variant 2 loaded first, the 440 Hz file is expected
    // at 880 Hz, so the add-on loaded first must be the one that decodes.
    struct Order {
        std::vector<int> variants;
        double factor;  // the first add-on that takes the file decides
    } orders[] = {{{1, 2}, 1.0}, {{2, 1}, 2.0}};
    for (const Order& o : orders) {
        SCOPED_TRACE("first add-on: " + std::to_string(o.variants[0]));
        // A fresh engine for each order, so add-ons loaded for the previous order do not carry
        // over.
        InitedEngine e;
        for (int v : o.variants) ASSERT_NE(e.lib().BASS_PluginLoad(addonPath(v).c_str(), 0), 0u);
        struct Case {
            std::string path;
            double hz;
        } good[] = {{toneFloat, 440}, {toneS32, 300}, {toneS16, 500}};
        for (const Case& c : good) {
            SCOPED_TRACE(c.path);
            HSTREAM s = e.lib().BASS_StreamCreateFile(false, c.path.c_str(), 0, 0, BASS_STREAM_DECODE);
            ASSERT_NE(s, 0u) << e.lib().BASS_ErrorGetCode();
            Pcm pcm = readAll(e.lib(), s);
            EXPECT_NEAR(pcm.seconds(), 0.5, 0.01);
            Pcm middle = pcm.sliceSeconds(0.1, 0.3);
            const double hz = c.hz * o.factor;
            EXPECT_TRUE(near(dominantPitch(channel(middle, 0)), hz, 0.01)) << dominantPitch(channel(middle, 0));
            // The six-channel s32 file is checked only for pitch on channel 0; its per-channel
            // level is not tested.
            if (c.path != toneS32) {
                // One or two channels: each output channel at the tone's level.
                EXPECT_NEAR(powerAt(channel(middle, 0), hz), 0.5, 0.03);
                EXPECT_NEAR(powerAt(channel(middle, 1), hz), 0.5, 0.03);
            }
        }
        // The built-in decoders come first, add-ons or not.
        HSTREAM w = e.lib().BASS_StreamCreateFile(false, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(w, 0u);
        // The WAV keeps its 1000 Hz with either add-on loaded first, so no add-on claimed it ahead
        // of the built-in decoder.
        EXPECT_TRUE(near(dominantPitch(readAll(e.lib(), w).sliceSeconds(0.1, 0.3)), 1000, 0.01));
        // An add-on that knows the format but finds the file unusable decides;
        // a file no one knows is a format error.
        EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, corrupt.c_str(), 0, 0, 0), 0u);
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, unknown.c_str(), 0, 0, 0), 0u);
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    }
}

// An add-on whose table does not match the engine's ABI is refused with the
// library's code before any of its functions is called, and is unloaded
// again. The control add-on (nothing wrong) loads and is asked to open a
// file, which shows that a call into an add-on would leave its mark.
TEST(Decode, AddOnsWithAWrongTableAreRefusedUncalled)
{
    TempDir dir;
    const std::string marker = dir.file("calls.txt");
    ::setenv("ORVANE_TEST_ADDON_MARKER", marker.c_str(), 1);
    const std::string file = writeFile(dir.file("x.abitest"), "abi test\n");
    auto abiAddon = [](const std::string& name) { return std::string(TEST_ADDON_DIR) + "/bassabi_" + name + ".so"; };
    // /proc/self/maps lists every file mapped into this process, so finding the path there means
    // the library is still loaded.
    auto mappedIntoUs = [](const std::string& path) { return readFile("/proc/self/maps").find(path) != std::string::npos; };
    // What an add-on did besides handing out its table.
    auto callsOf = [&](const std::string& name) {
        std::vector<std::string> calls;
        std::istringstream in(::access(marker.c_str(), F_OK) == 0 ? readFile(marker) : std::string());
        std::string who, what;
        while (in >> who >> what)
            if (who == name && what != "entry") calls.push_back(what);
        return calls;
    };

    {
        SCOPED_TRACE("control");
        InitedEngine e;
        const HPLUGIN ok = e.lib().BASS_PluginLoad(abiAddon("ok").c_str(), 0);
        ASSERT_NE(ok, 0u) << e.lib().BASS_ErrorGetCode();
        ASSERT_NE(e.lib().BASS_PluginGetInfo(ok), nullptr);
        EXPECT_EQ(e.lib().BASS_PluginGetInfo(ok)->formats.size(), 1u);
        // The control add-on declines the file, so opening fails with a format error, but its
        // "open" is recorded.
        EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, file.c_str(), 0, 0, 0), 0u);
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        EXPECT_EQ(callsOf("ok"), std::vector<std::string>{"open"});
    }

    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"magic", BASS_ERROR_FILEFORM},   {"version", BASS_ERROR_VERSION},  {"size", BASS_ERROR_FILEFORM},
        {"count", BASS_ERROR_FILEFORM},   {"noformats", BASS_ERROR_FILEFORM}, {"noopen", BASS_ERROR_FILEFORM},
        {"notable", BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = abiAddon(c.name);
        // A missing test add-on would also be refused, so the case stops here instead of passing
        // for the wrong reason.
        ASSERT_EQ(::access(path.c_str(), R_OK), 0) << "not built: " << path;
        InitedEngine e;
        // A second load must fail with the same code, which it would not if the first attempt had
        // left the add-on registered.
        for (int attempt = 0; attempt < 2; ++attempt) {  // not kept half-loaded: the second try says the same
            EXPECT_EQ(e.lib().BASS_PluginLoad(path.c_str(), 0), 0u);
            EXPECT_EQ(e.lib().BASS_ErrorGetCode(), c.code);
        }
        EXPECT_FALSE(mappedIntoUs(path)) << "still loaded after the refusal";
        // Nothing of it takes part in opening a file of its type.
        EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, file.c_str(), 0, 0, 0), 0u);
        EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        // The marker file is shared by all cases, so filtering by name keeps each case to its own
        // calls.
        EXPECT_EQ(callsOf(c.name), std::vector<std::string>{});
    }
    ::unsetenv("ORVANE_TEST_ADDON_MARKER");
}

TEST(Decode, FlacPlaysThroughItsAddOn)
{
    const std::string addon = std::string(ORVANE_PROGRAM_DIR) + "/Plug-ins/bassflac.so";
    struct stat st {};
    // The test is skipped, not failed, when the FLAC add-on has not been built.
    if (::stat(addon.c_str(), &st) != 0) GTEST_SKIP() << "the FLAC add-on is not built: " << addon;
    TempDir dir;
    InitedEngine e;
    ASSERT_NE(e.lib().BASS_PluginLoad(addon.c_str(), 0), 0u) << e.lib().BASS_ErrorGetCode();
    struct Case {
        const char* file;
        double hz;
        int rate, channels;
        const char* codecArgs;
    } cases[] = {{"a.flac", 440, 44100, 2, ""}, {"b.flac", 880, 48000, 1, ""}, {"c.flac", 600, 96000, 2, "s32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ToneSpec params = tone(c.hz, 1.0, c.rate, c.channels);
        // Passes -sample_fmt s32 to the encoder for the 96 kHz case, giving 32-bit samples.
        if (*c.codecArgs) params.extraArgs = {"-sample_fmt", c.codecArgs};
        std::string path = makeTone(dir.path(), c.file, params);
        HSTREAM s = e.lib().BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(s, 0u) << e.lib().BASS_ErrorGetCode();
        // FLAC is lossless and adds no padding, so the length tolerance shrinks to 0.01 s.
        expectTone(readAll(e.lib(), s), c.hz, 1.0, 0.01);
    }
    // Cutting a whole FLAC file to its first 30 bytes must make opening it fail with a format
    // error.
    std::string cut = makeBroken(dir.path(), "cut.flac", Broken::Truncated,
                                 makeTone(dir.path(), "whole.flac", tone(440, 1.0)), 30);
    EXPECT_EQ(e.lib().BASS_StreamCreateFile(false, cut.c_str(), 0, 0, 0), 0u);
    EXPECT_EQ(e.lib().BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
}
