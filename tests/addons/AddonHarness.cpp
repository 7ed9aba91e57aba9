/*
 * Loads a decoder add-on with dlopen, checks the table its entry point returns, and reads a file
 * through open, read and close in fixed chunks. Each delivered sample is converted to 16-bit, and
 * the result records how the stream ended. Addon owns the library handle, while decodeWith takes
 * only the table, so the Addon must outlive every call made with its table. Failures go to Google
 * Test through ADD_FAILURE, so a test keeps running and sees a null table or an unopened result.
 */
#include "AddonHarness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace addontest {

std::string pluginPath(const std::string& fileName)
{
    return std::string(ORVANE_PROGRAM_DIR) + "/Plug-ins/" + fileName;
}

Addon::Addon(const std::string& path)
{
    // RTLD_NOW makes a missing symbol fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps one add-on's symbols from resolving another's.
    dl_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl_) {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
        return;
    }
    auto entry = reinterpret_cast<OrvaneAddonEntry>(dlsym(dl_, ORVANE_ADDON_ENTRY_SYMBOL));
    const OrvaneAddon* table = entry ? entry() : nullptr;
    // Every field the harness relies on is checked before table_ is set, so table() is either null
    // or a table with open, read and close present. On failure the library stays loaded until the
    // destructor closes it.
    if (!table || table->magic != ORVANE_ADDON_MAGIC || table->abi_version != ORVANE_ADDON_ABI_VERSION ||
        table->struct_size != sizeof(OrvaneAddon) || !table->open || !table->read || !table->close) {
        ADD_FAILURE() << path << " does not speak the add-on ABI";
        return;
    }
    table_ = table;
}

Addon::~Addon()
{
    if (dl_) dlclose(dl_);
}

std::vector<std::string> Addon::formats() const
{
    std::vector<std::string> out;
    if (!table_) return out;
    for (uint32_t i = 0; i < table_->format_count; ++i)
        out.push_back(std::string(table_->formats[i].name) + " (" + table_->formats[i].exts + ")");
    return out;
}

namespace {

int16_t toS16(int32_t v)
{
    // Keeps the top 16 bits, so 0x12345678 becomes 0x1234.
    return int16_t(v >> 16);
}

int16_t toS16(float v)
{
    // Values outside -1 to 1 saturate. lround rounds halves away from zero, so 0.5 becomes 16383.5
    // and then 16384.
    float x = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return int16_t(std::lround(x));
}

}  // namespace

Decoded decodeWith(const OrvaneAddon& addon, const std::string& path, double maxSeconds)
{
    Decoded out;
    void* dec = addon.open(path.c_str(), &out.info, &out.result);
    if (!dec) return out;
    out.opened = true;
    const OrvaneStreamInfo& info = out.info;
    if (info.channels < 1 || info.channels > 8 || info.sample_rate < 1 || info.sample_rate > 384000 ||
        info.sample_format < ORVANE_SAMPLE_S16 || info.sample_format > ORVANE_SAMPLE_FLOAT) {
        ADD_FAILURE() << path << ": open() reported an impossible format";
        addon.close(dec);
        return out;
    }
    out.pcm.rate = int(info.sample_rate);
    out.pcm.channels = int(info.channels);
    const size_t chunk = 3000;  // deliberately not a power of two
    const size_t width = info.sample_format == ORVANE_SAMPLE_S16 ? 2 : 4;
    // One spare frame past the end, filled with a marker, shows writes beyond
    // what was asked for.
    std::vector<unsigned char> buffer((chunk + 1) * info.channels * width);
    // The limit is counted in frames: 60 s at 44100 Hz is 2646000. It is checked before each read,
    // so up to chunk - 1 frames past the limit can still be taken.
    const size_t limit = size_t(maxSeconds * info.sample_rate);
    size_t total = 0;
    while (total < limit) {
        // The marker is rewritten before every read, so the check below sees only what this read
        // wrote.
        std::memset(buffer.data() + chunk * info.channels * width, 0xA5, info.channels * width);
        long got = addon.read(dec, buffer.data(), chunk);
        if (got <= 0) {
            out.endReached = true;
            break;
        }
        const unsigned char* spare = buffer.data() + chunk * info.channels * width;
        if (size_t(got) > chunk ||
            std::any_of(spare, spare + info.channels * width, [](unsigned char b) { return b != 0xA5; })) {
            out.overlong = true;
            break;
        }
        // got counts frames, and samples are interleaved, so each frame adds one sample per
        // channel.
        const size_t samples = size_t(got) * info.channels;
        for (size_t i = 0; i < samples; ++i) {
            if (info.sample_format == ORVANE_SAMPLE_S16) {
                out.pcm.samples.push_back(reinterpret_cast<const int16_t*>(buffer.data())[i]);
            } else if (info.sample_format == ORVANE_SAMPLE_S32) {
                int32_t v = reinterpret_cast<const int32_t*>(buffer.data())[i];
                out.raw32.push_back(v);
                out.pcm.samples.push_back(toS16(v));
            } else {
                out.pcm.samples.push_back(toS16(reinterpret_cast<const float*>(buffer.data())[i]));
            }
        }
        total += size_t(got);
    }
    // Every path after a successful open reaches a close, including the end, overlong and
    // bad-format exits.
    addon.close(dec);
    return out;
}

}  // namespace addontest
