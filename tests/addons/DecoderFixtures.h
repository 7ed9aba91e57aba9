// The decoder fixture set: one folder of files made once per test run, that
// every add-on is run over. Each add-on's own files are tones of distinct
// pitch (so a test can tell which file it decoded) in the variants its
// format has; the rest are other formats, empty, random and text files, and
// each format's files cut short.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace addontest {

enum class Kind {
    Whole,        // a complete file of 'format'
    CutInHeader,  // a file of 'format' cut inside its header: nothing to play
    CutHalf,      // a file of 'format' cut in half: plays its first part
    Other,        // some other format, or no audio at all
};

struct FixtureFile {
    std::string label;
    std::string path;
    std::string format;  // "FLAC", "WavPack", "Opus", "MIDI", or empty
    Kind kind = Kind::Other;
    // Whole and CutHalf files: what the add-on should deliver.
    double pitch = 0;    // Hz
    double seconds = 0;  // the whole file's length
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t sampleFormat = 0;  // ORVANE_SAMPLE_*
    double amplitude = 0;       // of each channel's sine; 0 = not checked
};

// Built on first use; the files live until the test program ends.
const std::vector<FixtureFile>& decoderFixtureSet();
const FixtureFile& fixture(const std::string& label);
// A scratch folder beside the set, for tests that make files of their own.
const std::string& fixtureFolder();

// ---------------------------------------------------------------- MIDI

struct MidiNote {
    int key;                // MIDI key, 60 = middle C
    double seconds;         // how long it is held; the next note starts when it ends
    bool released = true;   // false: no note-off is written for it
};

// Writes a format 0 Standard MIDI File: the notes one after another on
// channel 1 with the given General MIDI program, at 120 beats a minute and
// 480 ticks a beat, then 'trailingSilence' seconds before the end of track.
std::string writeMidi(const std::string& path, const std::vector<MidiNote>& notes, int program = 0,
                      double trailingSilence = 0.0);
// The raw bytes writeMidi() would write.
std::string midiBytes(const std::vector<MidiNote>& notes, int program = 0, double trailingSilence = 0.0);

// A MIDI file wrapped in a RIFF "RMID" file.
std::string rmidBytes(const std::string& midi);

// C4 D4 E4 F4 G4 A4 B4 C5, each held noteSeconds.
std::vector<MidiNote> cMajorScale(double noteSeconds);

double keyFrequency(int key);

// ---------------------------------------------------------------- WavPack

// Writes a WavPack file of a sine of amplitude 0.5 with libwavpack's own
// encoder: 'bits' 8, 16, 24 or 32 a sample, every channel the same. Hybrid
// files are lossy at about 3 bits a sample, with their correction file
// (path + "c") when withCorrection. 'samples' receives the exact interleaved
// samples that were encoded, right-justified as libwavpack takes them.
struct WavPackSpec {
    double hz = 440;
    double seconds = 1.0;
    int rate = 44100;
    int channels = 2;
    int bits = 16;
    bool hybrid = false;
    bool withCorrection = false;
};
void writeWavPack(const std::string& path, const WavPackSpec& params, std::vector<int32_t>* samples = nullptr);

}  // namespace addontest
