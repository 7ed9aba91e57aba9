// A structural check of a Standard MIDI File before it goes to the player:
// which tracks are whole, where a cut-off track really ends, and whether
// anything in it sounds. A file whose last track was cut short (an
// interrupted download) is mended so that everything up to the cut plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace smf {

enum class Verdict {
    NotMidi,      // no "MThd" header: another decoder's file
    Unusable,     // a MIDI header, but nothing playable behind it
    Ok,           // as it is
    Mended,       // playable after repair: use 'data'
};

struct Checked {
    Verdict verdict = Verdict::NotMidi;
    std::string data;       // the mended file when verdict == Mended
    size_t tracks = 0;      // tracks kept
    size_t notes = 0;       // note-ons with a velocity
    // The tick after which nothing more sounds: the last note-off (or
    // sustain pedal release) of the song, or the end of a track that leaves
    // a note or the pedal down. Silence after it is not part of the song.
    uint64_t soundEndTick = 0;
    std::string reason;     // why it is unusable or what was mended
};

Checked check(const unsigned char* bytes, size_t size);

}  // namespace smf
