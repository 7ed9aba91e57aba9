/*
 * Feeds interleaved 16-bit frames into one libebur128 state, set up for the output rate and
 * channel count with integrated-loudness and true-peak modes. It counts the frames for the
 * duration and reads both measures back on demand.
 */
#include "LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../decode/Decoder.h"

namespace audio {

LoudnessMeter::LoudnessMeter()
{
    state_ = ebur128_init(kOutputChannels, kOutputRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
}

LoudnessMeter::~LoudnessMeter()
{
    if (state_) ebur128_destroy(&state_);
}

bool LoudnessMeter::add(const std::int16_t* samples, std::size_t frames)
{
    if (!state_) return false;
    if (frames == 0) return true;
    if (ebur128_add_frames_short(state_, samples, frames) != EBUR128_SUCCESS) return false;
    // Only frames the library accepted count toward the seconds.
    frames_ += frames;
    return true;
}

TrackLoudness LoudnessMeter::result() const
{
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    TrackLoudness r;
    r.seconds = double(frames_) / kOutputRate;
    r.integratedLufs = kNone;
    r.truePeakDbtp = kNone;
    if (!state_) return r;
    double lufs = kNone;
    // Below the absolute gate libebur128 reports -HUGE_VAL: kept as -inf.
    if (ebur128_loudness_global(state_, &lufs) == EBUR128_SUCCESS && std::isfinite(lufs)) r.integratedLufs = lufs;
    double peak = 0.0;
    for (unsigned ch = 0; ch < unsigned(kOutputChannels); ++ch) {
        double p = 0.0;
        if (ebur128_true_peak(state_, ch, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
    }
    // The largest linear true peak over the channels becomes dBTP, e.g. 0.5 gives about -6.02;
    // silence keeps -inf.
    if (peak > 0.0) r.truePeakDbtp = 20.0 * std::log10(peak);
    return r;
}

}  // namespace audio
