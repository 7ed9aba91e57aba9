// libFuzzer driver for one decoder add-on, compiled together with the
// add-on's own sources: the input becomes a file, which the add-on opens
// and reads to the end through its ABI, as the engine would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "orvane_addon.h"

extern "C" const OrvaneAddon* orvane_addon_entry(void);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("addon-fuzz-input", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    const OrvaneAddon* addon = orvane_addon_entry();
    OrvaneStreamInfo info{};
    int result = -1;
    void* dec = addon->open(path.c_str(), &info, &result);
    if (!dec) return 0;
    if (info.channels < 1 || info.channels > 8 || info.sample_rate < 1 || info.sample_rate > 384000) __builtin_trap();
    std::vector<int32_t> buffer(1000 * info.channels);
    // Long enough for any damaged header to show; a MIDI file may rest for
    // hours, which is no fault.
    for (size_t total = 0; total < 20u * 44100u;) {
        long got = addon->read(dec, buffer.data(), 1000);
        if (got <= 0) break;
        if (got > 1000) __builtin_trap();
        total += size_t(got);
    }
    addon->close(dec);
    return 0;
}
