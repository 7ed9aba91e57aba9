// The MIDI add-on: what a song renders to, when it ends, and which sound
// font it takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "AddonHarness.h"
#include "DecoderFixtures.h"

using namespace addontest;

namespace {

const OrvaneAddon& midiAddon()
{
    static Addon addon(pluginPath("bassmidi.so"));
    if (!addon.table()) throw std::runtime_error("bassmidi.so not loaded");
    return *addon.table();
}

// The strongest pitch of each note's steady part.
std::vector<double> notePitches(const fixtures::Pcm& pcm, size_t notes, double noteSeconds)
{
    std::vector<double> out;
    for (size_t k = 0; k < notes; ++k)
        out.push_back(fixtures::dominantPitch(pcm.sliceSeconds(k * noteSeconds + 0.06, noteSeconds - 0.1)));
    return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace

TEST(MidiAddon, CMajorScaleRendersItsNotesAsTheLoudestPitches)
{
    // A square-wave lead and a violin: instruments whose fundamental is
    // their strongest partial all through this range (a small font's piano
    // or flute puts as much into the octave above for the lower notes).
    for (int program : {80, 40}) {
        SCOPED_TRACE("program " + std::to_string(program));
        const std::string path = writeMidi(fixtureFolder() + "/scale" + std::to_string(program) + ".mid",
                                           cMajorScale(0.4), program);
        Decoded d = decodeWith(midiAddon(), path);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.sample_rate, 44100u);
        EXPECT_EQ(d.info.channels, 2u);
        const std::vector<MidiNote> scale = cMajorScale(0.4);
        const std::vector<double> pitches = notePitches(d.pcm, scale.size(), 0.4);
        for (size_t k = 0; k < scale.size(); ++k)
            EXPECT_TRUE(fixtures::near(pitches[k], keyFrequency(scale[k].key), 0.02))
                << "note " << k << ": " << pitches[k] << " Hz, expected " << keyFrequency(scale[k].key);
        EXPECT_GT(fixtures::rms(d.pcm), 0.01) << "audible";
    }
}

TEST(MidiAddon, StreamEndsWhenTheLastNoteHasSounded)
{
    struct Case {
        const char* what;
        std::string bytes;
        double soundsAt;         // the last note is heard here (seconds)
        double atLeast, atMost;  // the stream's length
    };
    const Case cases[] = {
        {"scale", midiBytes(cMajorScale(0.25), 73), 1.85, 2.0, 3.0},
        {"rests written after the last note", midiBytes({{69, 0.5}}, 73, 30.0), 0.4, 0.5, 1.5},
        {"note still down at the end of the track", midiBytes({{69, 1.5, false}}, 73), 1.4, 1.5, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fixtures::writeFile(fixtureFolder() + "/end.mid", c.bytes);
        Decoded d = decodeWith(midiAddon(), path);
        ASSERT_TRUE(d.opened);
        EXPECT_TRUE(d.endReached);
        EXPECT_GE(d.pcm.seconds(), c.atLeast);
        EXPECT_LE(d.pcm.seconds(), c.atMost);
        EXPECT_GT(fixtures::rms(d.pcm.sliceSeconds(c.soundsAt, 0.05)), 0.003);
    }
}

TEST(MidiAddon, FileCutShortPlaysUpToTheCut)
{
    const std::vector<MidiNote> scale = cMajorScale(0.4);
    const std::string whole = midiBytes(scale, 80);
    // Header (14), track header (8), tempo (7) and program (3), then nine
    // bytes a note: cut just after the fourth note-on, so that the header
    // still promises the rest of the track.
    const size_t cutAt = 14 + 8 + 7 + 3 + 3 * 9 + 4;
    const std::string path = fixtures::writeFile(fixtureFolder() + "/cut.mid", whole.substr(0, cutAt));
    Decoded d = decodeWith(midiAddon(), path);
    ASSERT_TRUE(d.opened) << "result " << d.result;
    EXPECT_TRUE(d.endReached);
    const std::vector<double> pitches = notePitches(d.pcm, 3, 0.4);
    for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(fixtures::near(pitches[k], keyFrequency(scale[k].key), 0.02)) << k;
    EXPECT_GT(d.pcm.seconds(), 1.2);
    EXPECT_LT(d.pcm.seconds(), 2.5);
}

TEST(MidiAddon, RefusesFilesWithNothingToPlay)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string scale = midiBytes(cMajorScale(0.25));
    std::string smpte = scale;
    smpte[12] = char(0xE7), smpte[13] = char(40);  // 25 frames a second, 40 ticks a frame
    std::string noTracks = scale.substr(0, 14);
    const Case cases[] = {
        {"no notes", midiBytes({}, 0, 1.0)},
        {"header only", noTracks},
        {"SMPTE time division", smpte},
        {"unknown file format", scale.substr(0, 8) + std::string("\0\7", 2) + scale.substr(10)},
        {"track of garbage", scale.substr(0, 22) + std::string(64, '\xF4')},
        {"RMID file without MIDI data", rmidBytes(scale).substr(0, 12 + 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = decodeWith(midiAddon(), fixtures::writeFile(fixtureFolder() + "/bad.mid", c.bytes));
        EXPECT_FALSE(d.opened);
        EXPECT_EQ(d.result, ORVANE_OPEN_CORRUPT);
    }
}

TEST(MidiAddon, SoundFontBesideTheAddonElseTheSystemsElseTheFormatError)
{
    // A private copy of the add-on in a folder of its own stands for the
    // Plug-ins folder; the system font is moved out of reach.
    fixtures::TempDir plugins;
    const std::string copy = plugins.file("bassmidi.so");
    std::filesystem::copy_file(pluginPath("bassmidi.so"), copy);
    ScopedEnv noSystemFont("ORVANE_MIDI_SOUNDFONT", plugins.file("none/default-GM.sf2"));
    Addon addon(copy);
    ASSERT_NE(addon.table(), nullptr);
    const std::string song = fixture("note.mid").path;

    // No font anywhere, then only a file that is not a sound font.
    Decoded d = decodeWith(*addon.table(), song);
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.result, ORVANE_OPEN_CORRUPT);
    fixtures::writeFile(plugins.file("broken.sf2"), "RIFF\x04\0\0\0sfbk");
    d = decodeWith(*addon.table(), song);
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.result, ORVANE_OPEN_CORRUPT);

    // A usable font beside the add-on is taken (after the broken one).
    ASSERT_EQ(::symlink("/usr/share/sounds/sf2/TimGM6mb.sf2", plugins.file("gm.SF2").c_str()), 0);
    d = decodeWith(*addon.table(), song);
    ASSERT_TRUE(d.opened) << "result " << d.result;
    EXPECT_TRUE(fixtures::near(fixtures::dominantPitch(d.pcm.sliceSeconds(0.2, 0.6)), keyFrequency(81), 0.02));

    // With no font beside it, the system's font (here named by the
    // environment) is used.
    ASSERT_EQ(::unlink(plugins.file("gm.SF2").c_str()), 0);
    ScopedEnv systemFont("ORVANE_MIDI_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2");
    d = decodeWith(*addon.table(), song);
    EXPECT_TRUE(d.opened) << "result " << d.result;
}
