// basswv.so: WavPack files decoded by libwavpack: lossless and hybrid (with
// the correction file beside it when there is one, else the lossy part),
// integer samples of 8 to 32 bits as signed 32-bit full scale, float samples
// as float. DSD files come out as PCM decimated by 8.

#include <wavpack/wavpack.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "../common/AddonFile.h"
#include "orvane_addon.h"

namespace {

constexpr uint32_t kMaxRate = 384000;
constexpr int kMaxChannels = 8;

struct WvDecoder {
    WavpackContext* wpc = nullptr;
    OrvaneStreamInfo info{};
    int bytesPerSample = 0;  // integer samples: right-justified in this many bytes
    bool isFloat = false;

    ~WvDecoder()
    {
        if (wpc) WavpackCloseFile(wpc);
    }
};

bool startsWithBlockHeader(const char* path)
{
    int result = 0;
    std::FILE* f = addon::openRegularFile(path, &result);
    if (!f) return false;
    char head[4];
    bool mine = std::fread(head, 1, 4, f) == 4 && std::memcmp(head, "wvpk", 4) == 0;
    std::fclose(f);
    return mine;
}

void* wvOpen(const char* path, OrvaneStreamInfo* info, int* result)
{
    int dummy = 0;
    if (!result) result = &dummy;
    if (!info || addon::checkRegularFile(path) != ORVANE_OPEN_OK) {
        *result = ORVANE_OPEN_FILE;
        return nullptr;
    }
    if (!startsWithBlockHeader(path)) {
        *result = ORVANE_OPEN_NOT_MINE;
        return nullptr;
    }

    auto* d = new (std::nothrow) WvDecoder;
    if (!d) {
        *result = ORVANE_OPEN_NO_MEMORY;
        return nullptr;
    }
    char error[128] = {};
    const int flags = OPEN_WVC | OPEN_NORMALIZE | OPEN_DSD_AS_PCM;
    d->wpc = WavpackOpenFileInput(path, error, flags, 0);
    // More channels than a stream carries: take the front pair (the engine
    // mixes down what it gets; it cannot take more than eight).
    if (d->wpc && WavpackGetNumChannels(d->wpc) > kMaxChannels) {
        WavpackCloseFile(d->wpc);
        d->wpc = WavpackOpenFileInput(path, error, flags | OPEN_2CH_MAX, 0);
    }
    if (!d->wpc) {
        std::fprintf(stderr, "basswv: %s: %s\n", path, error);
        delete d;
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }

    const uint32_t rate = WavpackGetSampleRate(d->wpc);
    const int channels = WavpackGetReducedChannels(d->wpc);
    d->bytesPerSample = WavpackGetBytesPerSample(d->wpc);
    d->isFloat = (WavpackGetMode(d->wpc) & MODE_FLOAT) != 0;
    const int64_t total = WavpackGetNumSamples64(d->wpc);
    if (rate < 1 || rate > kMaxRate || channels < 1 || channels > kMaxChannels ||
        (!d->isFloat && (d->bytesPerSample < 1 || d->bytesPerSample > 4)) ||
        (d->isFloat && d->bytesPerSample != 4)) {
        delete d;
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    d->info.sample_rate = rate;
    d->info.channels = uint32_t(channels);
    d->info.sample_format = d->isFloat ? ORVANE_SAMPLE_FLOAT : ORVANE_SAMPLE_S32;
    d->info.total_frames = total > 0 ? uint64_t(total) : 0;
    *info = d->info;
    *result = ORVANE_OPEN_OK;
    return d;
}

long wvRead(void* decoder, void* buffer, size_t maxFrames)
{
    auto* d = static_cast<WvDecoder*>(decoder);
    if (!d || !buffer) return -1;
    // The caller's buffer holds 32-bit samples either way: unpack in place.
    auto* out = static_cast<int32_t*>(buffer);
    const size_t frames = std::min<size_t>(maxFrames, size_t(1) << 20);
    uint32_t got = WavpackUnpackSamples(d->wpc, out, uint32_t(frames));
    if (!d->isFloat && d->bytesPerSample < 4) {
        const unsigned shift = 32 - 8 * unsigned(d->bytesPerSample);
        const size_t n = size_t(got) * d->info.channels;
        for (size_t i = 0; i < n; ++i) out[i] = int32_t(uint32_t(out[i]) << shift);
    }
    return long(got);
}

void wvClose(void* decoder)
{
    delete static_cast<WvDecoder*>(decoder);
}

const OrvaneAddonFormat kFormats[] = {{"WavPack", "*.wv"}};

const OrvaneAddon kAddon = {
    ORVANE_ADDON_MAGIC, ORVANE_ADDON_ABI_VERSION, sizeof(OrvaneAddon), 0x01000000u,
    1, kFormats, wvOpen, wvRead, wvClose,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void)
{
    return &kAddon;
}
