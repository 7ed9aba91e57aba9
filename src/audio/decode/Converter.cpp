/*
 * Wraps one libswresample context that turns any input layout, sample format and rate into
 * interleaved stereo s16 at kOutputRate. init can be called again to replace the context for a new
 * input format. convert appends to the caller's vector: it grows the vector by
 * swr_get_out_samples, then trims it to what actually came out. A call with null input flushes the
 * samples the resampler still holds.
 */
#include "Converter.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "Decoder.h"

namespace audio {

Converter::~Converter() { swr_free(&swr_); }

bool Converter::init(const AVChannelLayout& inLayoutGiven, AVSampleFormat inFormat, int inRate)
{
    // Freeing first makes a repeated init replace the previous context instead of leaking it.
    swr_free(&swr_);
    if (inRate <= 0 || inRate > 384000 || inLayoutGiven.nb_channels <= 0 || inLayoutGiven.nb_channels > 64 ||
        inFormat == AV_SAMPLE_FMT_NONE)
        return false;
    AVChannelLayout inLayout{};
    // An unspecified order carries only a channel count, and the default layout for that count
    // gives the resampler named channels to mix down.
    if (inLayoutGiven.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, inLayoutGiven.nb_channels);
    else if (av_channel_layout_copy(&inLayout, &inLayoutGiven) < 0)
        return false;
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_STEREO;
    int rc = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, kOutputRate, &inLayout, inFormat, inRate, 0,
                                 nullptr);
    const bool mono = inLayout.nb_channels == 1;
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || !swr_) return false;
    if (mono) {
        // A mono source plays on both channels at its own level, as it would
        // on a stereo device (FFmpeg's default upmix lowers it by 3 dB).
        const double matrix[2] = {1.0, 1.0};
        // With stride 1, each of the two output rows holds one coefficient for the single input
        // channel.
        if (swr_set_matrix(swr_, matrix, 1) < 0) return false;
    }
    if (swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    inRate_ = inRate;
    return true;
}

bool Converter::convert(const std::uint8_t* const* in, int frames, std::vector<std::int16_t>& out)
{
    if (!swr_) return false;
    // Zero input frames do nothing; only a null input drains.
    if (in && frames <= 0) return true;
    const int room = swr_get_out_samples(swr_, in ? frames : 0);
    if (room < 0) return false;
    if (room == 0) return true;
    const std::size_t old = out.size();
    out.resize(old + std::size_t(room) * kOutputChannels);
    std::uint8_t* dst[1] = {reinterpret_cast<std::uint8_t*>(out.data() + old)};
    // Fewer frames than room may come out, for example while the resampler's filter fills at the
    // start, hence the trim below.
    int got = swr_convert(swr_, dst, room, const_cast<const std::uint8_t**>(in), in ? frames : 0);
    if (got < 0) {
        out.resize(old);
        return false;
    }
    out.resize(old + std::size_t(got) * kOutputChannels);
    return true;
}

}  // namespace audio
