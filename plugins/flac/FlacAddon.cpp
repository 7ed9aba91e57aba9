// bassflac.so: native FLAC files ("fLaC" stream, optionally behind an ID3v2
// tag) decoded by libFLAC. Samples come out as signed 32-bit, full scale,
// at the file's own rate and channel count.

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "../common/AddonFile.h"
#include "orvane_addon.h"

namespace {

constexpr uint32_t kMaxRate = 384000;
constexpr uint32_t kMaxChannels = 8;

struct FlacDecoder {
    FLAC__StreamDecoder* dec = nullptr;
    OrvaneStreamInfo info{};
    unsigned bitsPerSample = 0;
    bool haveInfo = false;
    bool ended = false;       // no more frames will come
    bool outOfMemory = false;
    std::vector<int32_t> pending;  // decoded, not yet handed out (interleaved)
    size_t pendingPos = 0;         // in samples

    ~FlacDecoder()
    {
        if (dec) {
            FLAC__stream_decoder_finish(dec);  // also closes the FILE
            FLAC__stream_decoder_delete(dec);
        }
    }
    size_t pendingFrames() const { return (pending.size() - pendingPos) / info.channels; }
};

// A native FLAC stream starts with "fLaC"; libFLAC also skips an ID3v2 tag
// in front of it. Anything else belongs to another decoder.
bool looksLikeFlac(std::FILE* f)
{
    unsigned char head[10];
    long offset = 0;
    for (int tags = 0; tags < 4; ++tags) {
        if (std::fseek(f, offset, SEEK_SET) != 0) return false;
        size_t got = std::fread(head, 1, sizeof head, f);
        if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) return true;
        if (got < 10 || std::memcmp(head, "ID3", 3) != 0) return false;
        if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return false;  // not sync-safe
        long size = (long(head[6]) << 21) | (long(head[7]) << 14) | (long(head[8]) << 7) | head[9];
        offset += 10 + size + ((head[5] & 0x10) ? 10 : 0);
    }
    return false;
}

FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* client)
{
    auto* d = static_cast<FlacDecoder*>(client);
    // A frame that disagrees with STREAMINFO about the channel count cannot
    // be placed in the stream: drop it and go on with the next one.
    if (!d->haveInfo || frame->header.channels != d->info.channels) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    unsigned bps = frame->header.bits_per_sample ? frame->header.bits_per_sample : d->bitsPerSample;
    if (bps == 0 || bps > 32) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    const unsigned shift = 32 - bps;
    const unsigned channels = d->info.channels;
    const unsigned blocksize = frame->header.blocksize;
    try {
        if (d->pendingPos == d->pending.size()) {
            d->pending.clear();
            d->pendingPos = 0;
        }
        size_t base = d->pending.size();
        d->pending.resize(base + size_t(blocksize) * channels);
        int32_t* out = d->pending.data() + base;
        for (unsigned i = 0; i < blocksize; ++i)
            for (unsigned c = 0; c < channels; ++c)
                *out++ = int32_t(uint32_t(buffer[c][i]) << shift);
    } catch (const std::bad_alloc&) {
        d->outOfMemory = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* client)
{
    auto* d = static_cast<FlacDecoder*>(client);
    if (meta->type != FLAC__METADATA_TYPE_STREAMINFO || d->haveInfo) return;
    const auto& si = meta->data.stream_info;
    d->info.sample_rate = si.sample_rate;
    d->info.channels = si.channels;
    d->info.sample_format = ORVANE_SAMPLE_S32;
    d->info.total_frames = si.total_samples;
    d->bitsPerSample = si.bits_per_sample;
    d->haveInfo = true;
}

void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*)
{
    // Lost sync or a bad frame: libFLAC searches for the next frame itself.
}

// Decodes frames until some audio is pending or the stream is over.
void decodeMore(FlacDecoder* d)
{
    while (!d->ended && d->pendingFrames() == 0) {
        FLAC__bool ok = FLAC__stream_decoder_process_single(d->dec);
        FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(d->dec);
        if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state > FLAC__STREAM_DECODER_END_OF_STREAM)
            d->ended = true;
    }
}

void* flacOpen(const char* path, OrvaneStreamInfo* info, int* result)
{
    int dummy = 0;
    if (!result) result = &dummy;
    if (!path || !info) {
        *result = ORVANE_OPEN_FILE;
        return nullptr;
    }
    std::FILE* f = addon::openRegularFile(path, result);
    if (!f) return nullptr;
    if (!looksLikeFlac(f)) {
        std::fclose(f);
        *result = ORVANE_OPEN_NOT_MINE;
        return nullptr;
    }
    std::rewind(f);

    auto* d = new (std::nothrow) FlacDecoder;
    if (d) d->dec = FLAC__stream_decoder_new();
    if (!d || !d->dec) {
        std::fclose(f);
        delete d;
        *result = ORVANE_OPEN_NO_MEMORY;
        return nullptr;
    }
    FLAC__stream_decoder_set_md5_checking(d->dec, false);
    if (FLAC__stream_decoder_init_FILE(d->dec, f, onWrite, onMetadata, onError, d) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fclose(f);  // not taken over by a failed init
        delete d;
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    FLAC__stream_decoder_process_until_end_of_metadata(d->dec);
    bool usable = d->haveInfo && d->info.sample_rate >= 1 && d->info.sample_rate <= kMaxRate &&
                  d->info.channels >= 1 && d->info.channels <= kMaxChannels && d->bitsPerSample >= 4 &&
                  d->bitsPerSample <= 32;
    // A stream that opens has audio: decode the first frame now, so that a
    // header with nothing (or nothing decodable) behind it is refused here.
    if (usable) decodeMore(d);
    if (!usable || d->pendingFrames() == 0) {
        *result = d->outOfMemory ? ORVANE_OPEN_NO_MEMORY : ORVANE_OPEN_CORRUPT;
        delete d;
        return nullptr;
    }
    *info = d->info;
    *result = ORVANE_OPEN_OK;
    return d;
}

long flacRead(void* decoder, void* buffer, size_t maxFrames)
{
    auto* d = static_cast<FlacDecoder*>(decoder);
    if (!d || !buffer) return -1;
    auto* out = static_cast<int32_t*>(buffer);
    const size_t channels = d->info.channels;
    size_t done = 0;
    while (done < maxFrames) {
        decodeMore(d);
        size_t take = std::min(d->pendingFrames(), maxFrames - done);
        if (take == 0) break;
        std::memcpy(out + done * channels, d->pending.data() + d->pendingPos, take * channels * sizeof(int32_t));
        d->pendingPos += take * channels;
        done += take;
    }
    if (done == 0 && d->outOfMemory) return -1;
    return long(done);
}

void flacClose(void* decoder)
{
    delete static_cast<FlacDecoder*>(decoder);
}

const OrvaneAddonFormat kFormats[] = {{"FLAC", "*.flac"}};

const OrvaneAddon kAddon = {
    ORVANE_ADDON_MAGIC, ORVANE_ADDON_ABI_VERSION, sizeof(OrvaneAddon), 0x01000000u,
    1, kFormats, flacOpen, flacRead, flacClose,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void)
{
    return &kAddon;
}
