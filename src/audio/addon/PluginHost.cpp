/*
 * Loads add-on shared objects, checks their entry tables, and keeps each one with a fresh handle
 * in a vector under one mutex, in load order. load refuses a path that is already loaded, checks
 * the table's magic, ABI version, size, callbacks and format count before accepting it, and
 * records every outcome in the thread's last error. LoadedAddon copies the format names into its
 * info when it is built, and unmaps the object when the last shared pointer to it goes. So an
 * add-on removed by free stays mapped while a copy from inLoadOrder is still held.
 */
#include "PluginHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "../Handles.h"
#include "../LastError.h"

namespace audio {

LoadedAddon::LoadedAddon(void* dl, const OrvaneAddon* table, std::string path)
    : dl_(dl), table_(table), path_(std::move(path))
{
    info_.version = table_->version;
    for (uint32_t i = 0; i < table_->format_count; ++i) {
        const OrvaneAddonFormat& f = table_->formats[i];
        // Null name or extension pointers become empty strings.
        info_.formats.push_back({f.name ? f.name : "", f.exts ? f.exts : ""});
    }
}

LoadedAddon::~LoadedAddon()
{
    if (dl_) dlclose(dl_);
}

HPLUGIN PluginHost::load(const char* file)
{
    if (!file || !*file) return fail<HPLUGIN>(BASS_ERROR_FILEOPEN, 0);

    struct stat st {};
    // Folders and other non-regular files are turned away before dlopen, with the same code as a
    // missing file.
    if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return fail<HPLUGIN>(BASS_ERROR_FILEOPEN, 0);

    {
        std::lock_guard lock(mutex_);
        for (auto& [h, addon] : loaded_)
            if (addon->path() == file) return fail<HPLUGIN>(BASS_ERROR_ALREADY, 0);
    }

    // RTLD_NOW resolves every symbol now, so an add-on with unresolved symbols fails here rather
    // than mid-decode; RTLD_LOCAL keeps its symbols out of other objects' lookups.
    void* dl = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        std::fprintf(stderr, "orvane.audio: add-on %s refused: %s\n", file, dlerror());
        return fail<HPLUGIN>(BASS_ERROR_FILEOPEN, 0);
    }
    auto entry = reinterpret_cast<OrvaneAddonEntry>(dlsym(dl, ORVANE_ADDON_ENTRY_SYMBOL));
    const OrvaneAddon* table = entry ? entry() : nullptr;
    int error = BASS_OK;
    // The magic is checked first, so a foreign object gets FILEFORM rather than VERSION; the
    // format table is only read when it has at most 64 entries.
    if (!table || table->magic != ORVANE_ADDON_MAGIC)
        error = BASS_ERROR_FILEFORM;
    else if (table->abi_version != ORVANE_ADDON_ABI_VERSION)
        error = BASS_ERROR_VERSION;
    else if (table->struct_size != sizeof(OrvaneAddon) || !table->open || !table->read ||
             !table->close || (table->format_count > 0 && !table->formats) ||
             table->format_count > 64)
        error = BASS_ERROR_FILEFORM;
    if (error != BASS_OK) {
        std::fprintf(stderr, "orvane.audio: %s is not an add-on (error %d)\n", file, error);
        dlclose(dl);
        return fail<HPLUGIN>(error, 0);
    }

    auto addon = std::make_shared<LoadedAddon>(dl, table, file);
    HPLUGIN handle = allocateHandle();
    std::lock_guard lock(mutex_);
    loaded_.emplace_back(handle, std::move(addon));
    setLastError(BASS_OK);
    return handle;
}

const BASS_PLUGININFO* PluginHost::info(HPLUGIN handle)
{
    std::lock_guard lock(mutex_);
    for (auto& [h, addon] : loaded_)
        if (h == handle) {
            setLastError(BASS_OK);
            return &addon->info();
        }
    return fail<const BASS_PLUGININFO*>(BASS_ERROR_HANDLE, nullptr);
}

bool PluginHost::free(HPLUGIN handle)
{
    std::lock_guard lock(mutex_);
    // Handle 0 drops every add-on; each stays mapped until the streams holding it let go.
    if (handle == 0) {
        loaded_.clear();
        setLastError(BASS_OK);
        return true;
    }
    auto it = std::find_if(loaded_.begin(), loaded_.end(), [&](auto& p) { return p.first == handle; });
    if (it == loaded_.end()) return fail(BASS_ERROR_HANDLE, false);
    loaded_.erase(it);
    setLastError(BASS_OK);
    return true;
}

std::vector<std::shared_ptr<LoadedAddon>> PluginHost::inLoadOrder()
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<LoadedAddon>> out;
    // The copies let callers try decoders without holding the lock, while the add-ons stay loaded.
    for (auto& [h, addon] : loaded_) out.push_back(addon);
    return out;
}

}  // namespace audio
