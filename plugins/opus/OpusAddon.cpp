// bassopus.so: Ogg Opus files decoded by libopusfile. Opus always decodes at
// 48000 Hz; every link of a chained file comes out as float stereo (mono
// doubled, multichannel mixed down by libopusfile), so a change of channel
// count between links never changes the stream's format.

#include <opus/opusfile.h>

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "../common/AddonFile.h"
#include "orvane_addon.h"

namespace {

struct OpusDecoder {
    OggOpusFile* of = nullptr;
    bool ended = false;

    ~OpusDecoder()
    {
        if (of) op_free(of);  // closes the file too
    }
};

int fileRead(void* stream, unsigned char* ptr, int nbytes)
{
    auto* f = static_cast<std::FILE*>(stream);
    if (nbytes <= 0) return 0;
    size_t got = std::fread(ptr, 1, size_t(nbytes), f);
    if (got == 0 && std::ferror(f)) return -1;
    return int(got);
}

int fileSeek(void* stream, opus_int64 offset, int whence)
{
    return fseeko(static_cast<std::FILE*>(stream), off_t(offset), whence);
}

opus_int64 fileTell(void* stream)
{
    return ftello(static_cast<std::FILE*>(stream));
}

int fileClose(void* stream)
{
    return std::fclose(static_cast<std::FILE*>(stream));
}

const OpusFileCallbacks kFileCallbacks = {fileRead, fileSeek, fileTell, fileClose};

void* opusOpen(const char* path, OrvaneStreamInfo* info, int* result)
{
    int dummy = 0;
    if (!result) result = &dummy;
    if (!info) {
        *result = ORVANE_OPEN_FILE;
        return nullptr;
    }
    std::FILE* f = addon::openRegularFile(path, result);
    if (!f) return nullptr;

    // An Ogg stream starts with a page ("OggS"); whether it carries Opus is
    // libopusfile's to say (an Ogg Vorbis file is not ours).
    unsigned char head[4];
    if (std::fread(head, 1, 4, f) != 4 || std::memcmp(head, "OggS", 4) != 0) {
        std::fclose(f);
        *result = ORVANE_OPEN_NOT_MINE;
        return nullptr;
    }
    std::rewind(f);

    auto* d = new (std::nothrow) OpusDecoder;
    if (!d) {
        std::fclose(f);
        *result = ORVANE_OPEN_NO_MEMORY;
        return nullptr;
    }
    int error = 0;
    d->of = op_open_callbacks(f, &kFileCallbacks, nullptr, 0, &error);
    if (!d->of) {
        std::fclose(f);  // not taken over by a failed open
        delete d;
        *result = error == OP_ENOTFORMAT ? ORVANE_OPEN_NOT_MINE
                  : error == OP_EFAULT   ? ORVANE_OPEN_NO_MEMORY
                                         : ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    ogg_int64_t total = op_seekable(d->of) ? op_pcm_total(d->of, -1) : 0;
    info->sample_rate = 48000;
    info->channels = 2;
    info->sample_format = ORVANE_SAMPLE_FLOAT;
    info->total_frames = total > 0 ? uint64_t(total) : 0;
    *result = ORVANE_OPEN_OK;
    return d;
}

long opusRead(void* decoder, void* buffer, size_t maxFrames)
{
    auto* d = static_cast<OpusDecoder*>(decoder);
    if (!d || !buffer) return -1;
    auto* out = static_cast<float*>(buffer);
    const size_t limit = std::min<size_t>(maxFrames, INT_MAX / 2);
    size_t done = 0;
    while (done < limit && !d->ended) {
        int got = op_read_float_stereo(d->of, out + done * 2, int((limit - done) * 2));
        if (got == OP_HOLE) continue;  // a gap in the data: decoding goes on after it
        if (got <= 0) {
            d->ended = true;  // the end, or damage libopusfile cannot pass
            break;
        }
        done += size_t(got);
    }
    return long(done);
}

void opusClose(void* decoder)
{
    delete static_cast<OpusDecoder*>(decoder);
}

const OrvaneAddonFormat kFormats[] = {{"Opus", "*.opus"}};

const OrvaneAddon kAddon = {
    ORVANE_ADDON_MAGIC, ORVANE_ADDON_ABI_VERSION, sizeof(OrvaneAddon), 0x01000000u,
    1, kFormats, opusOpen, opusRead, opusClose,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void)
{
    return &kAddon;
}
