#include "Gain.h"

#include <algorithm>

namespace audio {

// Compiled with the vectorizer's full cost model (src/audio/CMakeLists.txt):
// GCC's default at -O2 leaves this loop scalar, about eight times slower.
void applyGain(std::int16_t* samples, std::size_t count, float gain)
{
    if (gain <= 1.0f) {
        // Nothing can pass full scale: rounding alone (-32768 * 1 rounds to
        // itself, 32767 * g + 0.5 stays under 32768).
        for (std::size_t i = 0; i < count; ++i) {
            const float v = float(samples[i]) * gain;
            samples[i] = std::int16_t(v + (v >= 0.0f ? 0.5f : -0.5f));
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        float v = float(samples[i]) * gain;
        v = std::min(32767.0f, std::max(-32768.0f, v));
        v += v >= 0.0f ? 0.5f : -0.5f;
        samples[i] = std::int16_t(v);
    }
}

}  // namespace audio
