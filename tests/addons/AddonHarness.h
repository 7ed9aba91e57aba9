// Drives a decoder add-on straight through its C ABI: loads the shared
// object, opens a file, reads it to the end (with a limit, so a decoder that
// never ends fails the test instead of hanging it) and turns what it delivers
// into 16-bit samples at the file's own rate and channel count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane_addon.h"
#include "support/AudioFixtures.h"

namespace addontest {

// The path of a built add-on in the program's Plug-ins folder.
std::string pluginPath(const std::string& fileName);

class Addon {
public:
    // Loads the shared object; the test fails (and table() is null) when it
    // cannot be loaded or does not speak the ABI.
    explicit Addon(const std::string& path);
    ~Addon();
    Addon(const Addon&) = delete;
    Addon& operator=(const Addon&) = delete;

    const OrvaneAddon* table() const { return table_; }
    // "Name (exts)" of every format, in order.
    std::vector<std::string> formats() const;

private:
    void* dl_ = nullptr;
    const OrvaneAddon* table_ = nullptr;
};

struct Decoded {
    int result = -1;               // ORVANE_OPEN_*
    bool opened = false;           // open() returned a decoder
    OrvaneStreamInfo info{};
    fixtures::Pcm pcm;             // what was read, s16 at info's rate and channels
    std::vector<int32_t> raw32;    // the same as delivered, when the format is S32
    bool endReached = false;       // read() returned 0 (or -1) before the limit
    bool overlong = false;         // a read() returned more frames than asked for
};

// Opens and reads 'path' with 'addon', at most maxSeconds of audio.
Decoded decodeWith(const OrvaneAddon& addon, const std::string& path, double maxSeconds = 60.0);

}  // namespace addontest
