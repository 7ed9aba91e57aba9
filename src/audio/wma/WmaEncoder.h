// WMA v2 encoding of 44100 Hz stereo 16-bit samples with libavcodec.
// Input of any length is accepted; samples short of a whole codec frame
// (and bytes short of a whole sample frame) wait for the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace audio::wma {

class WmaEncoder {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;

    // nullptr (with a reason) when the codec is missing or refuses the rate.
    static std::unique_ptr<WmaEncoder> open(int bitrate, std::string* why = nullptr);
    ~WmaEncoder();
    WmaEncoder(const WmaEncoder&) = delete;
    WmaEncoder& operator=(const WmaEncoder&) = delete;

    int bitrate() const { return bitrate_; }
    int blockAlign() const;
    int frameSamples() const;
    // Samples between the input and the decoded output (the codec's priming).
    int delaySamples() const;
    std::vector<std::uint8_t> extradata() const;

    // One encoded frame: its bytes and its index in the output (frame n
    // starts at n x frameSamples() samples of the output timeline).
    using FrameSink = std::function<void(const std::uint8_t* data, std::size_t size, std::uint64_t index)>;

    // Encodes interleaved little-endian s16 samples. False when the codec
    // fails (nothing more can be encoded then).
    bool write(const std::uint8_t* bytes, std::size_t size, const FrameSink& sink);

    // Whole sample frames taken so far (the input timeline).
    std::uint64_t samplesIn() const { return samplesIn_; }

private:
    WmaEncoder() = default;
    bool encodeFrame(const FrameSink& sink);

    int bitrate_ = 0;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::uint8_t partial_[4] = {};  // bytes of an incomplete sample frame
    std::size_t partialSize_ = 0;
    int filled_ = 0;                // samples in frame_ so far
    std::uint64_t samplesIn_ = 0;
    std::uint64_t framesOut_ = 0;
    bool failed_ = false;
};

}  // namespace audio::wma
