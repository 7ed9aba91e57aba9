// Every decoder add-on run over the whole decoder fixture set through the
// add-on ABI: its own files decode at the right pitch, level and length; it
// refuses everything else (other formats, empty, random and cut-short files)
// without crashing, and hostile variants of its own format end cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <map>
#include <random>

#include "AddonHarness.h"
#include "DecoderFixtures.h"

using namespace addontest;

namespace {

// One add-on under test: the format string that fixtures carry in FixtureFile::format, the shared
// library to load, and the single filter entry ReportTheirFormats expects it to report.
struct AddonCase {
    const char* format;
    const char* file;
    const char* filter;  // its formats as the open dialog shows them
};

// addonFor() searches these format strings, so a fixture whose format matches no entry here makes
// it throw.
const AddonCase kAddons[] = {
    {"FLAC", "bassflac.so", "FLAC (*.flac)"},
    {"WavPack", "basswv.so", "WavPack (*.wv)"},
    {"Opus", "bassopus.so", "Opus (*.opus)"},
    {"MIDI", "bassmidi.so", "MIDI (*.mid;*.midi)"},
};

// One loaded copy of each add-on for the whole run.
const OrvaneAddon& addonFor(const std::string& format)
{
    // Static, so all tests in the process share one loaded Addon per format; operator[] inserts an
    // empty pointer on the first lookup, which the loop below fills.
    static std::map<std::string, std::unique_ptr<Addon>> loaded;
    auto& slot = loaded[format];
    if (!slot)
        for (const AddonCase& a : kAddons)
            if (format == a.format) slot = std::make_unique<Addon>(pluginPath(a.file));
    // Also throws when the library loaded but exposed no table; an unknown format leaves its slot
    // empty, so every later lookup searches again and throws again.
    if (!slot || !slot->table()) throw std::runtime_error("no add-on for " + format);
    return *slot->table();
}

std::string describe(const Decoded& d)
{
    return "result " + std::to_string(d.result) + ", " + std::to_string(d.pcm.frames()) + " frames at " +
           std::to_string(d.info.sample_rate) + " Hz, " + std::to_string(d.info.channels) + " ch";
}

// The middle of a decoded file, clear of codec edges and note attacks.
fixtures::Pcm middle(const fixtures::Pcm& pcm)
{
    // Starts a quarter of the way in and spans half the length: for a 2 s file, seconds 0.5 to
    // 1.5.
    return pcm.sliceSeconds(pcm.seconds() * 0.25, pcm.seconds() * 0.5);
}

// RMS of one channel of interleaved 16-bit samples, scaled so int16 full scale is 1.0; a sine of
// amplitude A gives about A/√2, which the level check relies on.
double channelRms(const fixtures::Pcm& pcm, int channel)
{
    double sum = 0;
    size_t n = 0;
    // Steps by the channel count from the channel's own index: channel 1 of stereo reads indices
    // 1, 3, 5 and so on.
    for (size_t i = size_t(channel); i < pcm.samples.size(); i += size_t(pcm.channels), ++n)
        sum += double(pcm.samples[i]) * pcm.samples[i];
    // n is zero for an empty slice, which yields 0 rather than a division by zero.
    return n ? std::sqrt(sum / double(n)) / 32768.0 : 0.0;
}

}  // namespace

TEST(Addons, ReportTheirFormats)
{
    for (const AddonCase& a : kAddons) {
        // A fresh Addon for each file, separate from the shared copies addonFor() keeps.
        Addon addon(pluginPath(a.file));
        ASSERT_NE(addon.table(), nullptr) << a.file;
        EXPECT_EQ(addon.formats(), std::vector<std::string>{a.filter}) << a.file;
    }
}

TEST(Addons, DecodeTheirOwnFilesAtPitchLevelAndLength)
{
    for (const FixtureFile& f : decoderFixtureSet()) {
        // Only complete files; each is decoded by the add-on its format names.
        if (f.kind != Kind::Whole) continue;
        SCOPED_TRACE(f.label);
        Decoded d = decodeWith(addonFor(f.format), f.path);
        ASSERT_TRUE(d.opened) << describe(d);
        EXPECT_EQ(d.info.sample_rate, f.rate);
        EXPECT_EQ(d.info.channels, f.channels);
        EXPECT_EQ(d.info.sample_format, f.sampleFormat);
        EXPECT_TRUE(d.endReached);
        EXPECT_FALSE(d.overlong);
        // A total_frames of zero means no length was announced, so only an announced length is
        // checked.
        if (d.info.total_frames) {
            EXPECT_EQ(d.info.total_frames, d.pcm.frames()) << "announced length";
        }
        if (f.format == "MIDI") {
            // The note, then its release: never the player's seconds of
            // silence after the end.
            EXPECT_GE(d.pcm.seconds(), f.seconds);
            EXPECT_LE(d.pcm.seconds(), f.seconds + 1.0);
        } else {
            // 0.002 s is about 88 frames at 44100 Hz.
            EXPECT_NEAR(d.pcm.seconds(), f.seconds, 0.002);
        }
        const fixtures::Pcm mid = middle(d.pcm);
        EXPECT_TRUE(fixtures::near(fixtures::dominantPitch(mid), f.pitch, 0.01))
            << "pitch " << fixtures::dominantPitch(mid) << " Hz, expected " << f.pitch;
        // An amplitude of 0 marks fixtures whose level is not checked; otherwise each channel's
        // RMS is compared to amplitude/√2 with tolerance 0.05.
        if (f.amplitude > 0) {
            for (int c = 0; c < d.pcm.channels; ++c)
                EXPECT_TRUE(fixtures::near(channelRms(mid, c), f.amplitude / std::sqrt(2.0), 0.05))
                    << "channel " << c << " level " << channelRms(mid, c);
        }
    }
}

TEST(Addons, LosslessFilesComeOutBitExact)
{
    // 16-bit files through the 32-bit sample path: the top half is the
    // sample ffmpeg decodes, the bottom half is zero.
    for (const char* label : {"flac16.flac", "wv16.wv"}) {
        SCOPED_TRACE(label);
        const FixtureFile& f = fixture(label);
        Decoded d = decodeWith(addonFor(f.format), f.path);
        ASSERT_TRUE(d.opened);
        const fixtures::Pcm reference = fixtures::decode(f.path);
        ASSERT_EQ(d.raw32.size(), reference.samples.size());
        size_t mismatches = 0;
        for (size_t i = 0; i < d.raw32.size(); ++i)
            if (d.raw32[i] != int32_t(uint32_t(uint16_t(reference.samples[i])) << 16)) ++mismatches;
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(Addons, WavPackSamplesOfEveryWidthComeOutExactlyAndHybridNeedsItsCorrectionFile)
{
    struct Case {
        const char* what;
        WavPackSpec params;
        bool lossless;
    };
    // Each spec is 1500 Hz, 0.3 s, 44100 Hz, then channels, bits, hybrid and withCorrection; the
    // last field says whether every sample must match exactly.
    const Case cases[] = {
        {"8-bit mono", {1500, 0.3, 44100, 1, 8, false, false}, true},
        {"16-bit stereo", {1500, 0.3, 44100, 2, 16, false, false}, true},
        {"24-bit stereo", {1500, 0.3, 44100, 2, 24, false, false}, true},
        {"32-bit mono", {1500, 0.3, 44100, 1, 32, false, false}, true},
        {"hybrid with its correction file", {1500, 0.3, 44100, 2, 16, true, true}, true},
        {"hybrid without it", {1500, 0.3, 44100, 2, 16, true, false}, false},
    };
    const std::string path = fixtureFolder() + "/exact.wv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((path + "c").c_str());
        std::vector<int32_t> original;
        writeWavPack(path, c.params, &original);
        Decoded d = decodeWith(addonFor("WavPack"), path);
        ASSERT_TRUE(d.opened);
        ASSERT_EQ(d.raw32.size(), original.size());
        // Delivered full scale: the encoded sample in the top bits.
        const unsigned shift = 32 - unsigned(c.params.bits);
        size_t exact = 0;
        double noise = 0, signal = 0;
        for (size_t i = 0; i < original.size(); ++i) {
            // Multiplying in 64 bits instead of shifting avoids left-shifting a negative value.
            const int64_t expected = int64_t(original[i]) * (int64_t(1) << shift);
            exact += d.raw32[i] == expected;
            const double diff = double(d.raw32[i]) - double(expected);
            noise += diff * diff;
            signal += double(expected) * double(expected);
        }
        if (c.lossless) {
            EXPECT_EQ(exact, original.size());
        } else {
            EXPECT_LT(exact, original.size()) << "the lossy part alone";
            // Signal-to-noise in dB; flooring the noise at 1 avoids a division by zero, and 20 dB
            // means the error power stays under a hundredth of the signal's.
            EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 20.0) << "lossy, but still the tone";
        }
    }
}

TEST(Addons, RefuseEveryOtherFileOfTheSetAndPlayWhatCutFilesHold)
{
    for (const AddonCase& a : kAddons) {
        const OrvaneAddon& addon = addonFor(a.format);
        for (const FixtureFile& f : decoderFixtureSet()) {
            SCOPED_TRACE(std::string(a.file) + " on " + f.label);
            Decoded d = decodeWith(addon, f.path);
            EXPECT_FALSE(d.overlong);
            // Every fixture of another format, including Other files whose format is empty, must
            // be refused as not this add-on's.
            if (f.format != a.format) {
                EXPECT_FALSE(d.opened);
                EXPECT_EQ(d.result, ORVANE_OPEN_NOT_MINE) << "another decoder's file (or none's)";
                continue;
            }
            switch (f.kind) {
            case Kind::Whole:
                EXPECT_TRUE(d.opened) << describe(d);
                break;
            case Kind::CutInHeader:
                EXPECT_FALSE(d.opened);
                // A header cut may be reported either as corrupt or as not this add-on's file.
                EXPECT_TRUE(d.result == ORVANE_OPEN_CORRUPT || d.result == ORVANE_OPEN_NOT_MINE) << describe(d);
                break;
            case Kind::CutHalf:
                // Nothing lost that the file still holds, and no more.
                ASSERT_TRUE(d.opened) << describe(d);
                EXPECT_TRUE(d.endReached);
                // A file cut in half should play about half its length; 0.2 to 0.8 of the whole
                // file's seconds bounds that.
                EXPECT_GT(d.pcm.seconds(), f.seconds * 0.2);
                EXPECT_LT(d.pcm.seconds(), f.seconds * 0.8);
                // A pitch of 0 marks a cut file whose tone is not checked.
                if (f.pitch > 0) {
                    EXPECT_TRUE(fixtures::near(fixtures::dominantPitch(middle(d.pcm)), f.pitch, 0.01));
                }
                break;
            case Kind::Other:
                break;
            }
        }
    }
}

TEST(Addons, RefuseWhatIsNoRegularFileWithoutWaiting)
{
    const std::string dir = fixtureFolder();
    const std::string fifo = dir + "/pipe.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
    for (const AddonCase& a : kAddons)
        for (const std::string& path : {dir + "/missing.flac", dir, fifo, std::string()}) {
            SCOPED_TRACE(std::string(a.file) + " on '" + path + "'");
            Decoded d = decodeWith(addonFor(a.format), path);
            EXPECT_FALSE(d.opened);
            EXPECT_EQ(d.result, ORVANE_OPEN_FILE);
        }
}

TEST(Addons, HostileFilesOfTheirOwnFormatEndCleanly)
{
    // Each format's signature followed by noise, and real files with noise
    // written over their body. Whatever an add-on makes of them, it must
    // neither crash nor run on: a damaged file ends.
    struct Source {
        const char* format;
        std::string header;
        const char* whole;
    };
    // Each source gives a format, the bytes its files start with, and the fixture label whose file
    // is damaged in the later rounds.
    const Source sources[] = {
        {"FLAC", "fLaC", "flac16.flac"},
        {"WavPack", "wvpk", "wv16.wv"},
        {"Opus", std::string("OggS\0\2", 6), "opus.opus"},
        {"MIDI", std::string("MThd\0\0\0\6\0\1\0\1\1\xE0MTrk\0\0\1\0", 22), "note.mid"},
    };
    const std::string dir = fixtureFolder();
    // A fixed seed, so every run builds the same hostile inputs.
    std::mt19937 gen(2024);
    for (const Source& s : sources) {
        const OrvaneAddon& addon = addonFor(s.format);
        const std::string whole = fixtures::readFile(fixture(s.whole).path);
        for (int round = 0; round < 12; ++round) {
            std::string bytes;
            if (round < 4) {
                // Rounds 0 to 3 append 10, 3010, 6010 and 9010 random bytes after the header.
                bytes = s.header + std::string(size_t(round) * 3000 + 10, '\0');
                for (size_t i = s.header.size(); i < bytes.size(); ++i) bytes[i] = char(gen());
            } else {
                bytes = whole;
                // Rounds 4 to 11 leave the first 40 + 4 × round bytes intact (56 in round 4) and
                // overwrite round × 8 random positions after them (32 to 88); min keeps the start
                // inside a short file.
                const size_t from = std::min(bytes.size() - 1, size_t(40 + round * 4));
                for (int k = 0; k < round * 8; ++k)
                    bytes[from + gen() % (bytes.size() - from)] = char(gen());
            }
            // Every round overwrites the same file.
            const std::string path = fixtures::writeFile(dir + "/hostile", bytes);
            SCOPED_TRACE(std::string(s.format) + " round " + std::to_string(round));
            Decoded d = decodeWith(addon, path, 30.0);
            EXPECT_FALSE(d.overlong);
            // A refusal must still carry a result other than OK.
            if (!d.opened) {
                EXPECT_NE(d.result, ORVANE_OPEN_OK);
                continue;
            }
            // A MIDI file's damaged delta time may stand for hours of rests:
            // that is the song it now is, read here only as far as the limit.
            if (std::string(s.format) != "MIDI") {
                EXPECT_TRUE(d.endReached) << describe(d);
            }
        }
    }
}

TEST(Addons, DecodersOnSeveralThreadsAtOnceGiveWhatOneGives)
{
    for (const char* label : {"flac24.flac", "wv16.wv", "opus.opus", "note.mid"}) {
        SCOPED_TRACE(label);
        const FixtureFile& f = fixture(label);
        const OrvaneAddon& addon = addonFor(f.format);
        // The single-threaded decode is the reference that four concurrent decodes through the
        // same add-on table must match sample for sample.
        const Decoded alone = decodeWith(addon, f.path);
        ASSERT_TRUE(alone.opened);
        std::vector<std::future<Decoded>> runs;
        for (int i = 0; i < 4; ++i)
            runs.push_back(std::async(std::launch::async, [&] { return decodeWith(addon, f.path); }));
        // Every future is waited on here, before the loop moves on, so the lambdas' references to
        // addon and f stay valid.
        for (auto& r : runs) EXPECT_EQ(r.get().pcm.samples, alone.pcm.samples);
    }
}
