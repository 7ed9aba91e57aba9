#include <mutex>

#include "WmaSystem.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace audio {

namespace {

// The CBR rates Windows Media offers for 44.1 kHz stereo; each one is kept
// only if our encoder really opens with it.
constexpr DWORD kCandidates[] = {32000, 48000, 64000, 96000, 128000, 160000, 192000, 256000, 320000};

bool encoderOpens(const AVCodec* codec, DWORD bitrate)
{
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    ctx->sample_rate = 44100;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = bitrate;
    av_channel_layout_default(&ctx->ch_layout, 2);
    bool ok = avcodec_open2(ctx, codec, nullptr) == 0 && ctx->block_align > 0;
    avcodec_free_context(&ctx);
    return ok;
}

}  // namespace

const std::vector<DWORD>& wmaEncoderRates()
{
    static std::vector<DWORD> rates;
    static std::once_flag once;
    std::call_once(once, [] {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
        if (!codec) return;
        for (DWORD r : kCandidates)
            if (encoderOpens(codec, r)) rates.push_back(r);
    });
    return rates;
}

}  // namespace audio
