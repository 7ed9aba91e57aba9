// Loads decoder add-ons (shared objects speaking the ABI of orvane_addon.h)
// and keeps them in load order. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../AudioLibrary.h"
#include "orvane_addon.h"

namespace audio {

// One loaded add-on. The shared object stays mapped while anyone (a stream
// decoding through it) holds the pointer, even after BASS_PluginFree.
class LoadedAddon {
public:
    LoadedAddon(void* dl, const OrvaneAddon* table, std::string path);
    ~LoadedAddon();
    LoadedAddon(const LoadedAddon&) = delete;
    LoadedAddon& operator=(const LoadedAddon&) = delete;

    const OrvaneAddon& table() const { return *table_; }
    const BASS_PLUGININFO& info() const { return info_; }
    const std::string& path() const { return path_; }

private:
    void* dl_;
    const OrvaneAddon* table_;
    std::string path_;
    BASS_PLUGININFO info_;
};

class PluginHost {
public:
    // The handle of the loaded add-on, or 0 with the error code set:
    // BASS_ERROR_FILEOPEN (missing, a folder, or not loadable),
    // BASS_ERROR_FILEFORM (no add-on entry, or a wrong magic / size),
    // BASS_ERROR_VERSION (another ABI version), BASS_ERROR_ALREADY.
    HPLUGIN load(const char* file);
    const BASS_PLUGININFO* info(HPLUGIN handle);
    // 0 frees every add-on.
    bool free(HPLUGIN handle);

    // The loaded add-ons in load order, for the decoder to try in turn.
    std::vector<std::shared_ptr<LoadedAddon>> inLoadOrder();

private:
    std::mutex mutex_;
    std::vector<std::pair<HPLUGIN, std::shared_ptr<LoadedAddon>>> loaded_;
};

}  // namespace audio
