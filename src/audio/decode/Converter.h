// Sample conversion to the engine's one format (44100 Hz, stereo, s16) on
// libswresample. A mono source goes to both channels at full level; more
// than two channels are mixed down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace audio {

class Converter {
public:
    Converter() = default;
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // False when the input cannot be converted (unknown format, no channels).
    bool init(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate);
    // Converts 'frames' input frames (planes as FFmpeg lays them out) and
    // appends the result to out (interleaved stereo s16). in == nullptr
    // drains what the resampler still holds.
    bool convert(const std::uint8_t* const* in, int frames, std::vector<std::int16_t>& out);

private:
    SwrContext* swr_ = nullptr;
    int inRate_ = 0;
};

}  // namespace audio
