/*
 * Sets up a libavcodec WMA v2 encoder for 44100 Hz stereo planar float input and turns interleaved
 * little-endian s16 bytes into encoded frames. open() configures the codec context and allocates
 * one frame and one packet, which are reused for the encoder's whole life. write() converts each
 * 4-byte sample frame into the two float planes of frame_, keeping up to 3 leftover bytes in
 * partial_ between calls. When frame_ holds frame_size samples, encodeFrame() sends it and passes
 * every packet the codec returns to the sink. After any codec failure, failed_ makes every later
 * write() return false.
 */
#include "WmaEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace audio::wma {

std::unique_ptr<WmaEncoder> WmaEncoder::open(int bitrate, std::string* why)
{
    // Returning nullptr destroys the partly built e, and its destructor frees whatever was
    // allocated so far.
    auto reason = [&](std::string text) {
        if (why) *why = std::move(text);
        return nullptr;
    };
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    if (!codec) return reason("no WMA v2 encoder in libavcodec");
    std::unique_ptr<WmaEncoder> e(new WmaEncoder);
    e->bitrate_ = bitrate;
    e->ctx_ = avcodec_alloc_context3(codec);
    e->frame_ = av_frame_alloc();
    e->packet_ = av_packet_alloc();
    if (!e->ctx_ || !e->frame_ || !e->packet_) return reason("out of memory");
    e->ctx_->sample_rate = kRate;
    e->ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    e->ctx_->bit_rate = bitrate;
    av_channel_layout_default(&e->ctx_->ch_layout, kChannels);
    int rc = avcodec_open2(e->ctx_, codec, nullptr);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        return reason(std::string("WMA v2 encoder refused the settings: ") + text);
    }
    // write() fills frame_ until filled_ equals frame_size, so a frame_size of zero would never
    // trigger an encode.
    if (e->ctx_->block_align <= 0 || e->ctx_->frame_size <= 0) return reason("WMA v2 encoder has no frame layout");
    e->frame_->format = AV_SAMPLE_FMT_FLTP;
    e->frame_->nb_samples = e->ctx_->frame_size;
    e->frame_->sample_rate = kRate;
    av_channel_layout_copy(&e->frame_->ch_layout, &e->ctx_->ch_layout);
    if (av_frame_get_buffer(e->frame_, 0) < 0) return reason("out of memory");
    return e;
}

WmaEncoder::~WmaEncoder()
{
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

int WmaEncoder::blockAlign() const { return ctx_->block_align; }
int WmaEncoder::frameSamples() const { return ctx_->frame_size; }
int WmaEncoder::delaySamples() const { return ctx_->initial_padding; }

std::vector<std::uint8_t> WmaEncoder::extradata() const
{
    if (!ctx_->extradata || ctx_->extradata_size <= 0) return {};
    return {ctx_->extradata, ctx_->extradata + ctx_->extradata_size};
}

bool WmaEncoder::write(const std::uint8_t* bytes, std::size_t size, const FrameSink& sink)
{
    if (failed_) return false;
    // This maps s16 onto [-1, 1): bytes 0x00 0x80 give -32768, which becomes -1.0f.
    constexpr float kScale = 1.0f / 32768.0f;
    auto put = [&](const std::uint8_t* s) {
        // This is checked only at the start of each codec frame, since the codec may still hold a
        // reference to the previous frame's buffer.
        if (filled_ == 0 && av_frame_make_writable(frame_) < 0) {
            failed_ = true;
            return false;
        }
        auto* left = reinterpret_cast<float*>(frame_->data[0]);
        auto* right = reinterpret_cast<float*>(frame_->data[1]);
        // The low byte comes first, and the int16_t cast restores the sign: bytes 0xFF 0xFF give
        // 0xFFFF, which is -1.
        left[filled_] = static_cast<std::int16_t>(s[0] | (s[1] << 8)) * kScale;
        right[filled_] = static_cast<std::int16_t>(s[2] | (s[3] << 8)) * kScale;
        ++samplesIn_;
        if (++filled_ == ctx_->frame_size) return encodeFrame(sink);
        return true;
    };
    std::size_t i = 0;
    // Complete a sample frame left over from the previous call.
    while (partialSize_ > 0 && i < size) {
        partial_[partialSize_++] = bytes[i++];
        if (partialSize_ == 4) {
            partialSize_ = 0;
            if (!put(partial_)) return false;
        }
    }
    for (; i + 4 <= size; i += 4)
        if (!put(bytes + i)) return false;
    // At most 3 bytes are left here, because the loop above consumed every whole group of 4.
    for (; i < size; ++i) partial_[partialSize_++] = bytes[i];
    return true;
}

bool WmaEncoder::encodeFrame(const FrameSink& sink)
{
    filled_ = 0;
    // samplesIn_ already counts this frame's samples, so subtracting frame_size gives its first
    // sample: with a frame_size of 2048, the first frame gets pts 0 and the second gets pts 2048.
    frame_->pts = static_cast<std::int64_t>(samplesIn_) - ctx_->frame_size;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
        failed_ = true;
        return false;
    }
    for (;;) {
        int rc = avcodec_receive_packet(ctx_, packet_);
        // EAGAIN means the codec wants more input before it can return another packet; framesOut_
        // keeps numbering packets across calls.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            failed_ = true;
            return false;
        }
        sink(packet_->data, static_cast<std::size_t>(packet_->size), framesOut_++);
        av_packet_unref(packet_);
    }
    return true;
}

}  // namespace audio::wma
