#include <algorithm>
#include <cstring>

#include "Decoder.h"

namespace audio {

bool BufferedDecoder::decodeFirstSamples()
{
    while (pending_.size() == readPos_ && !ended_) decodeMore();
    return pending_.size() > readPos_;
}

std::size_t BufferedDecoder::read(std::int16_t* out, std::size_t maxFrames)
{
    std::size_t done = 0;
    while (done < maxFrames) {
        if (readPos_ == pending_.size()) {
            if (ended_) break;
            pending_.clear();
            readPos_ = 0;
            // A batch at a time: decoding runs with its tables and state
            // warm in the cache instead of a packet or two per call.
            while (pending_.size() < kDecodeBatchFrames * kOutputChannels && !ended_) decodeMore();
            continue;
        }
        std::size_t frames = std::min((pending_.size() - readPos_) / kOutputChannels, maxFrames - done);
        std::memcpy(out + done * kOutputChannels, pending_.data() + readPos_,
                    frames * kOutputChannels * sizeof(std::int16_t));
        readPos_ += frames * kOutputChannels;
        done += frames;
    }
    return done;
}

}  // namespace audio
