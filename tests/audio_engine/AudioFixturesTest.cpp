// The shared audio fixtures measure what they claim: a fixture that misjudges
// pitch or gaps would let every test built on it pass for the wrong reason.
#include <gtest/gtest.h>

#include <cmath>

#include "support/AudioFixtures.h"

using namespace fixtures;

// Five cases, each a different container, sample rate and channel count, so a fixture that handles
// only one format or layout fails here.
TEST(AudioFixtures, TonesDecodeToTheirPitchAndLevelWhateverTheFormat)
{
    TempDir dir;
    struct Case {
        const char* name;
        double hz;
        int rate;
        int channels;
    } cases[] = {
        {"a.wav", 440, 44100, 2},  {"b.mp3", 880, 48000, 1}, {"c.ogg", 660, 22050, 2},
        {"d.aiff", 1000, 44100, 1}, {"e.flac", 523, 96000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own file name into the one TempDir, so no case overwrites another's
        // file.
        std::string path = makeTone(dir.path(), c.name, tone(c.hz, 1.0, c.rate, c.channels));
        auto info = probe(path);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->rate, c.rate);
        EXPECT_EQ(info->channels, c.channels);
        Pcm pcm = decode(path);
        // The one-second tone may decode to anywhere from 0.92 s to 1.08 s.
        EXPECT_NEAR(pcm.seconds(), 1.0, 0.08);
        // Pitch and level are measured on a stretch starting at 0.2 s, clear of the file's first
        // moments.
        Pcm middle = pcm.sliceSeconds(0.2, 0.6);
        EXPECT_TRUE(near(dominantPitch(middle), c.hz, 0.01)) << dominantPitch(middle);
        // Tones are made at amplitude 0.5 in every channel; ffmpeg's upmix
        // of a mono file lowers that by 3 dB.
        const double amplitude = c.channels == 1 ? 0.5 / std::sqrt(2.0) : 0.5;
        // A sine of peak A has an RMS of A/√2, so stereo at 0.5 gives about 0.354 and mono at
        // about 0.354 gives 0.25.
        EXPECT_NEAR(rms(middle), amplitude / std::sqrt(2.0), 0.02);
        // powerAt at the tone's own pitch reads back the peak amplitude itself, 0.5 or about
        // 0.354.
        EXPECT_NEAR(powerAt(middle, c.hz), amplitude, 0.03);
        // Half again the tone's pitch, such as 660 Hz for 440 Hz, must stay near silent, so energy
        // is not smeared across the spectrum.
        EXPECT_LT(powerAt(middle, c.hz * 1.5), 0.02);
    }
}

TEST(AudioFixtures, SequenceRunsAndGapsAreFound)
{
    TempDir dir;
    std::string path = makeToneSequence(dir.path(), "seq.wav", {tone(440, 0.5), tone(0, 0.2), tone(880, 0.5)});
    Pcm pcm = decode(path);
    auto runs = toneRuns(pcm);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(near(runs[0].pitch, 440, 0.02));
    EXPECT_EQ(runs[1].pitch, 0);
    EXPECT_TRUE(near(runs[2].pitch, 880, 0.02));
    // The 0.2 s silence made by tone(0, ...) after the 0.5 s tone must show as exactly one gap,
    // starting at 0.5 s.
    auto gaps = findGaps(pcm, 0.01, 0.05, true);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_NEAR(gaps[0].start, 0.5, 0.01);
    EXPECT_NEAR(gaps[0].length, 0.2, 0.01);
}

TEST(AudioFixtures, BrokenFilesAreWhatTheySay)
{
    TempDir dir;
    std::string good = makeTone(dir.path(), "good.mp3", ToneSpec{});
    std::string empty = makeBroken(dir.path(), "empty.mp3", Broken::Empty);
    std::string cut = makeBroken(dir.path(), "cut.mp3", Broken::Truncated, good, 300);
    std::string noise = makeBroken(dir.path(), "noise.mp3", Broken::RandomBytes);
    std::string text = makeBroken(dir.path(), "text.mp3", Broken::Text);
    EXPECT_EQ(readFile(empty).size(), 0u);
    // The truncated file must be exactly the first 300 bytes of the good one.
    EXPECT_EQ(readFile(cut), readFile(good).substr(0, 300));
    EXPECT_EQ(readFile(noise).size(), 65536u);
    EXPECT_FALSE(probe(text).has_value());
}

TEST(AudioFixtures, Layer1ToneIsWhatFfmpegHears)
{
    TempDir dir;
    for (int subband : {1, 5}) {
        std::string path = makeLayer1Tone(dir.path(), "t.mp1", subband, 1.0, 2);
        auto info = probe(path);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->codec, "mp1");
        EXPECT_EQ(info->rate, 44100);
        Pcm pcm = decode(path);
        EXPECT_NEAR(pcm.seconds(), 1.0, 0.02);
        EXPECT_TRUE(near(dominantPitch(pcm.sliceSeconds(0.1, 0.7)), layer1TonePitch(subband), 0.005));
    }
    // Subband 2 is refused with invalid_argument, while subbands 1 and 5 above are accepted.
    EXPECT_THROW(makeLayer1Tone(dir.path(), "x.mp1", 2, 1.0), std::invalid_argument);
}
