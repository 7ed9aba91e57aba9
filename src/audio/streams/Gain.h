// A linear gain on 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audio {

// Scales samples in place, rounding to nearest and holding at full scale.
void applyGain(std::int16_t* samples, std::size_t count, float gain);

}  // namespace audio
