#include "Gain.h"

#include <algorithm>

namespace audio {

// Compiled with the vectorizer's full cost model (src/audio/CMakeLists.txt):
// GCC's default at -O2 leaves this loop scalar, about eight times slower.
void applyGain(std::int16_t* samples, std::size_t count, float gain)
{
    for (std::size_t i = 0; i < count; ++i) {
        float v = float(samples[i]) * gain;
        v = std::min(32767.0f, std::max(-32768.0f, v));
        v += v >= 0.0f ? 0.5f : -0.5f;
        samples[i] = std::int16_t(v);
    }
}

}  // namespace audio
