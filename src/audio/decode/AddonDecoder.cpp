// Decoding through the add-ons, and the order in which decoders are tried.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../addon/PluginHost.h"
#include "Converter.h"
#include "Decoder.h"

namespace audio {

namespace {

class AddonDecoder final : public BufferedDecoder {
public:
    AddonDecoder(std::shared_ptr<LoadedAddon> addon, void* handle, const OrvaneStreamInfo& info)
        : addon_(std::move(addon)), handle_(handle), info_(info)
    {
    }

    ~AddonDecoder() override
    {
        if (handle_) addon_->table().close(handle_);
    }

    bool init()
    {
        AVSampleFormat fmt;
        switch (info_.sample_format) {
        case ORVANE_SAMPLE_S16: fmt = AV_SAMPLE_FMT_S16; sampleBytes_ = 2; break;
        case ORVANE_SAMPLE_S32: fmt = AV_SAMPLE_FMT_S32; sampleBytes_ = 4; break;
        case ORVANE_SAMPLE_FLOAT: fmt = AV_SAMPLE_FMT_FLT; sampleBytes_ = 4; break;
        default: return false;
        }
        if (info_.channels < 1 || info_.channels > 8 || info_.sample_rate < 1 || info_.sample_rate > 384000)
            return false;
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, int(info_.channels));
        bool ok = converter_.init(layout, fmt, int(info_.sample_rate));
        av_channel_layout_uninit(&layout);
        if (!ok) return false;
        // Room for about 50 ms of the source per call.
        chunkFrames_ = std::max<std::size_t>(256, info_.sample_rate / 20);
        raw_.resize(chunkFrames_ * info_.channels * sampleBytes_);
        // The first samples, so that an add-on that opens but delivers
        // nothing counts as a failure to open.
        return decodeFirstSamples();
    }

    std::string describe() const override { return "add-on " + addon_->path(); }

private:
    void decodeMore() override
    {
        if (ended_) return;
        long got = addon_->table().read(handle_, raw_.data(), chunkFrames_);
        if (got <= 0 || std::size_t(got) > chunkFrames_) {
            // End of data, an error, or an add-on claiming more than it was
            // given room for: the end either way.
            converter_.convert(nullptr, 0, pending_);
            ended_ = true;
            return;
        }
        const std::uint8_t* planes[1] = {raw_.data()};
        if (!converter_.convert(planes, int(got), pending_)) {
            ended_ = true;
        }
    }

    std::shared_ptr<LoadedAddon> addon_;  // keeps the add-on mapped while decoding
    void* handle_;
    OrvaneStreamInfo info_;
    Converter converter_;
    std::size_t sampleBytes_ = 2;
    std::size_t chunkFrames_ = 0;
    std::vector<std::uint8_t> raw_;
};

int codeFor(int addonResult)
{
    switch (addonResult) {
    case ORVANE_OPEN_FILE: return BASS_ERROR_FILEOPEN;
    case ORVANE_OPEN_NO_MEMORY: return BASS_ERROR_MEM;
    case ORVANE_OPEN_CORRUPT:
    default: return BASS_ERROR_FILEFORM;
    }
}

}  // namespace

std::unique_ptr<Decoder> openDecoder(const SourceSpec& source, PluginHost& plugins, int& error)
{
    if (!source.fromMemory) {
        struct stat st {};
        if (source.path.empty() || ::stat(source.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = BASS_ERROR_FILEOPEN;
            return nullptr;
        }
    }
    bool notMine = false;
    if (auto d = openBuiltinDecoder(source, error, notMine)) return d;
    if (!notMine) return nullptr;  // a built-in format, but unusable
    const int builtinError = error;

    // Add-ons read whole files by path: a memory region or a part of a file
    // is for the built-in decoders only.
    if (source.fromMemory || source.offset != 0 || source.length != 0) {
        error = builtinError;
        return nullptr;
    }
    for (const auto& addon : plugins.inLoadOrder()) {
        OrvaneStreamInfo info{};
        int result = ORVANE_OPEN_NOT_MINE;
        void* handle = addon->table().open(source.path.c_str(), &info, &result);
        if (!handle) {
            if (result == ORVANE_OPEN_NOT_MINE || result == ORVANE_OPEN_OK) continue;
            // The add-on knows the format but cannot use this file.
            error = codeFor(result);
            return nullptr;
        }
        auto d = std::make_unique<AddonDecoder>(addon, handle, info);
        if (d->init()) {
            error = 0;
            return d;
        }
        std::fprintf(stderr, "orvane.audio: %s opened %s but delivered nothing usable\n", addon->path().c_str(),
                     source.path.c_str());
        error = BASS_ERROR_FILEFORM;
        return nullptr;
    }
    error = builtinError;
    return nullptr;
}

}  // namespace audio
