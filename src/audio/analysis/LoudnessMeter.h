// Loudness of 44100 Hz stereo 16-bit samples after EBU R128 (ITU-R BS.1770,
// K-weighted, gated), with libebur128: the integrated loudness and the true
// peak (4x oversampled) of everything added.
#pragma once

#include <ebur128.h>

#include <cstddef>
#include <cstdint>

#include "../AudioLibrary.h"

namespace audio {

class LoudnessMeter {
public:
    LoudnessMeter();
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // False when libebur128 could not allocate its state.
    bool ok() const { return state_ != nullptr; }
    // Interleaved stereo frames.
    bool add(const std::int16_t* samples, std::size_t frames);
    // What was added so far.
    TrackLoudness result() const;

private:
    ebur128_state* state_ = nullptr;
    std::uint64_t frames_ = 0;
};

}  // namespace audio
