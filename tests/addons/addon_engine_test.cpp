// The four add-ons loaded into the audio engine as the program loads them:
// every file of theirs in the decoder fixture set plays as a decoding stream
// at 44100 Hz stereo with its pitch and length, and a MIDI file without a
// sound font fails with the format error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "AddonHarness.h"
#include "DecoderFixtures.h"
#include "audio/Engine.h"

using namespace addontest;
using namespace audio;

namespace {

const char* const kAddonFiles[] = {"bassflac.so", "basswv.so", "bassopus.so", "bassmidi.so"};

struct Library {
    Engine engine;
    Library()
    {
        if (!engine.BASS_Init(-1, 44100, 0, nullptr, nullptr))
            ADD_FAILURE() << "BASS_Init failed: " << engine.BASS_ErrorGetCode();
    }
    ~Library()
    {
        engine.BASS_PluginFree(0);
        engine.BASS_Free();
    }
};

// Every sample of a decoding stream, fetched in requests the size the
// server broadcast uses, until it stops (with a limit).
fixtures::Pcm readAll(AudioLibrary& lib, HSTREAM stream)
{
    fixtures::Pcm pcm;
    std::vector<char> buffer(28002);
    for (int guard = 0; guard < 100000; ++guard) {
        if (lib.BASS_ChannelIsActive(stream) == BASS_ACTIVE_STOPPED) break;
        DWORD got = lib.BASS_ChannelGetData(stream, buffer.data(), DWORD(buffer.size()));
        if (got == BASS_DATA_ERROR) break;
        fixtures::Pcm part = fixtures::pcmFromBytes(buffer.data(), got);
        pcm.samples.insert(pcm.samples.end(), part.samples.begin(), part.samples.end());
    }
    return pcm;
}

}  // namespace

TEST(AddonsInTheEngine, EachFormatPlaysAt44100StereoWithItsPitchAndLength)
{
    Library lib;
    for (const char* file : kAddonFiles)
        ASSERT_NE(lib.engine.BASS_PluginLoad(pluginPath(file).c_str(), 0), 0u) << file;

    for (const FixtureFile& f : decoderFixtureSet()) {
        if (f.kind != Kind::Whole) continue;
        SCOPED_TRACE(f.label);
        HSTREAM s = lib.engine.BASS_StreamCreateFile(false, f.path.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(s, 0u) << "error " << lib.engine.BASS_ErrorGetCode();
        const fixtures::Pcm pcm = readAll(lib.engine, s);
        lib.engine.BASS_StreamFree(s);
        if (f.format == "MIDI") {
            EXPECT_GE(pcm.seconds(), f.seconds);
            EXPECT_LE(pcm.seconds(), f.seconds + 1.0);
        } else {
            EXPECT_NEAR(pcm.seconds(), f.seconds, 0.01);
        }
        const double pitch = fixtures::dominantPitch(pcm.sliceSeconds(pcm.seconds() * 0.25, pcm.seconds() * 0.5));
        EXPECT_TRUE(fixtures::near(pitch, f.pitch, 0.01)) << pitch << " Hz, expected " << f.pitch;
    }
}

TEST(AddonsInTheEngine, MidiPlaysAgainAfterTheAddonsWereFreedAndFailsWithoutASoundFont)
{
    // Loaded, freed with every add-on, loaded again: the second library
    // renders as the first did (FluidSynth's one-time set-up is not redone).
    const std::string song = fixture("note.mid").path;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Library lib;
        ASSERT_NE(lib.engine.BASS_PluginLoad(pluginPath("bassmidi.so").c_str(), 0), 0u);
        HSTREAM s = lib.engine.BASS_StreamCreateFile(false, song.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(s, 0u) << "error " << lib.engine.BASS_ErrorGetCode();
        const fixtures::Pcm pcm = readAll(lib.engine, s);
        EXPECT_TRUE(fixtures::near(fixtures::dominantPitch(pcm.sliceSeconds(0.2, 0.6)), keyFrequency(81), 0.01));
    }

    // A copy of the add-on with no sound font beside it and none on the
    // system: the file is refused with the format error, not played silent.
    fixtures::TempDir plugins;
    const std::string copy = plugins.file("bassmidi.so");
    std::filesystem::copy_file(pluginPath("bassmidi.so"), copy);
    const char* old = std::getenv("ORVANE_MIDI_SOUNDFONT");
    const std::string saved = old ? old : "";
    ::setenv("ORVANE_MIDI_SOUNDFONT", plugins.file("none.sf2").c_str(), 1);
    {
        Library lib;
        ASSERT_NE(lib.engine.BASS_PluginLoad(copy.c_str(), 0), 0u);
        EXPECT_EQ(lib.engine.BASS_StreamCreateFile(false, song.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
        EXPECT_EQ(lib.engine.BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    }
    if (old)
        ::setenv("ORVANE_MIDI_SOUNDFONT", saved.c_str(), 1);
    else
        ::unsetenv("ORVANE_MIDI_SOUNDFONT");
}
