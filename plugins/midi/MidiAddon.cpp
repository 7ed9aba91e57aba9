// bassmidi.so: Standard MIDI Files (bare, or wrapped in a RIFF RMID file)
// rendered by FluidSynth at 44100 Hz stereo (float) with a General MIDI sound
// font: the first usable .sf2 file in the add-on's own folder (by name), else
// the system's default GM font. Without a usable font a MIDI file is refused:
// it would only give silence.
//
// The stream ends when the song is over and its last note has died away.

#include <dirent.h>
#include <dlfcn.h>
#include <fluidsynth.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../common/AddonFile.h"
#include "SmfCheck.h"
#include "orvane_addon.h"

namespace {

constexpr double kRate = 44100.0;
constexpr long kMaxFileBytes = 64L << 20;          // far beyond any real song
constexpr size_t kTailLimitFrames = 10 * 44100;    // a note held forever is cut after this
constexpr float kSilence = 1.0e-4f;                // -80 dBFS
constexpr int kRenderChunk = 1024;

// The system's General MIDI font (Debian: timgm6mb-soundfont or another
// package providing the default-GM.sf2 alternative). ORVANE_MIDI_SOUNDFONT
// names another file instead.
constexpr const char* kSystemFont = "/usr/share/sounds/sf2/default-GM.sf2";

// FluidSynth's one-time set-up inside new_fluid_synth, and the sound font
// loaders behind fluid_synth_sfload (libinstpatch keeps process-wide state),
// are not safe to run from two threads at once: synths are made and given
// their font one at a time. Rendering needs no lock.
std::mutex synthCreation;

enum class Phase { Playing, Tail, Ended };

struct MidiDecoder {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_player_t* player = nullptr;
    Phase phase = Phase::Playing;
    uint64_t soundEndTick = 0;  // the song is over once the player has passed it
    size_t tailFrames = 0;

    ~MidiDecoder()
    {
        if (player) {
            fluid_player_stop(player);
            delete_fluid_player(player);
        }
        if (synth) {
            std::lock_guard lock(synthCreation);  // releases its sound font
            delete_fluid_synth(synth);
        }
        if (settings) delete_fluid_settings(settings);
    }
};

std::string addonFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&addonFolder), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Sound fonts to try, best first.
std::vector<std::string> soundFontCandidates()
{
    std::vector<std::string> fonts;
    const std::string folder = addonFolder();
    if (DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            size_t n = std::strlen(e->d_name);
            if (n > 4 && strcasecmp(e->d_name + n - 4, ".sf2") == 0) {
                std::string path = folder + "/" + e->d_name;
                if (addon::checkRegularFile(path.c_str()) == ORVANE_OPEN_OK) fonts.push_back(path);
            }
        }
        closedir(dir);
        std::sort(fonts.begin(), fonts.end());
    }
    const char* other = std::getenv("ORVANE_MIDI_SOUNDFONT");
    fonts.push_back(other && *other ? other : kSystemFont);
    return fonts;
}

// A Standard MIDI File, or one wrapped in a RIFF "RMID" file (as Windows
// saves them, often under the .mid extension).
bool isRmid(const char* head, size_t size)
{
    return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "RMID", 4) == 0;
}

bool readWholeFile(const char* path, std::string& data, int* result)
{
    std::FILE* f = addon::openRegularFile(path, result);
    if (!f) return false;
    char head[12];
    size_t got = std::fread(head, 1, sizeof head, f);
    if (!(got >= 4 && std::memcmp(head, "MThd", 4) == 0) && !isRmid(head, got)) {
        std::fclose(f);
        *result = ORVANE_OPEN_NOT_MINE;
        return false;
    }
    data.assign(head, got);
    char buf[65536];
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (long(data.size() + got) > kMaxFileBytes) {
            std::fclose(f);
            *result = ORVANE_OPEN_CORRUPT;
            return false;
        }
        data.append(buf, got);
    }
    bool failed = std::ferror(f);
    std::fclose(f);
    *result = failed ? ORVANE_OPEN_FILE : ORVANE_OPEN_OK;
    return !failed;
}

// The MIDI file inside an RMID file: its "data" chunk (as much of it as the
// file holds). Empty when there is none.
std::string unwrapRmid(const std::string& riff)
{
    size_t pos = 12;
    while (riff.size() >= pos + 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(riff.data() + pos);
        const size_t length = size_t(p[4]) | (size_t(p[5]) << 8) | (size_t(p[6]) << 16) | (size_t(p[7]) << 24);
        const size_t available = riff.size() - pos - 8;
        if (std::memcmp(p, "data", 4) == 0) return riff.substr(pos + 8, std::min(length, available));
        if (length > available) break;
        pos += 8 + length + (length & 1);  // chunks are padded to even sizes
    }
    return {};
}

void* midiOpen(const char* path, OrvaneStreamInfo* info, int* result)
{
    int dummy = 0;
    if (!result) result = &dummy;
    if (!info) {
        *result = ORVANE_OPEN_FILE;
        return nullptr;
    }
    std::string data;
    try {
        if (!readWholeFile(path, data, result)) return nullptr;
        if (isRmid(data.data(), data.size())) data = unwrapRmid(data);
    } catch (const std::bad_alloc&) {
        *result = ORVANE_OPEN_NO_MEMORY;
        return nullptr;
    }
    if (data.size() < 4 || std::memcmp(data.data(), "MThd", 4) != 0) {
        std::fprintf(stderr, "bassmidi: %s: RMID file without MIDI data\n", path);
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    smf::Checked checked = smf::check(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (checked.verdict == smf::Verdict::NotMidi) {
        *result = ORVANE_OPEN_NOT_MINE;
        return nullptr;
    }
    if (checked.verdict == smf::Verdict::Unusable) {
        std::fprintf(stderr, "bassmidi: %s: %s\n", path, checked.reason.c_str());
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    if (checked.verdict == smf::Verdict::Mended) data.swap(checked.data);
    const uint64_t soundEndTick = checked.soundEndTick;

    auto* d = new (std::nothrow) MidiDecoder;
    if (!d) {
        *result = ORVANE_OPEN_NO_MEMORY;
        return nullptr;
    }
    d->settings = new_fluid_settings();
    if (d->settings) {
        fluid_settings_setnum(d->settings, "synth.sample-rate", kRate);
        fluid_settings_setint(d->settings, "synth.lock-memory", 0);
        fluid_settings_setint(d->settings, "synth.threadsafe-api", 0);
        // Events are timed by the samples rendered, not by the wall clock:
        // the song renders as fast as it is read, always the same.
        fluid_settings_setstr(d->settings, "player.timing-source", "sample");
        d->synth = [&] {
            std::lock_guard lock(synthCreation);
            return new_fluid_synth(d->settings);
        }();
    }
    if (!d->synth) {
        delete d;
        *result = ORVANE_OPEN_NO_MEMORY;
        return nullptr;
    }
    bool haveFont = false;
    for (const std::string& font : soundFontCandidates()) {
        if (addon::checkRegularFile(font.c_str()) != ORVANE_OPEN_OK) continue;
        std::lock_guard lock(synthCreation);
        if (fluid_synth_sfload(d->synth, font.c_str(), 1) != FLUID_FAILED) {
            haveFont = true;
            break;
        }
        std::fprintf(stderr, "bassmidi: %s is not a usable sound font\n", font.c_str());
    }
    if (!haveFont) {
        std::fprintf(stderr, "bassmidi: %s: no usable General MIDI sound font\n", path);
        delete d;
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    d->player = new_fluid_player(d->synth);
    if (!d->player || fluid_player_add_mem(d->player, data.data(), data.size()) != FLUID_OK ||
        fluid_player_play(d->player) != FLUID_OK) {
        delete d;
        *result = ORVANE_OPEN_CORRUPT;
        return nullptr;
    }
    d->soundEndTick = soundEndTick;
    info->sample_rate = uint32_t(kRate);
    info->channels = 2;
    info->sample_format = ORVANE_SAMPLE_FLOAT;
    info->total_frames = 0;
    *result = ORVANE_OPEN_OK;
    return d;
}

long midiRead(void* decoder, void* buffer, size_t maxFrames)
{
    auto* d = static_cast<MidiDecoder*>(decoder);
    if (!d || !buffer) return -1;
    auto* out = static_cast<float*>(buffer);
    size_t done = 0;
    while (done < maxFrames && d->phase != Phase::Ended) {
        const int n = int(std::min<size_t>(maxFrames - done, kRenderChunk));
        float* at = out + done * 2;
        if (fluid_synth_write_float(d->synth, n, at, 0, 2, at, 1, 2) != FLUID_OK) {
            d->phase = Phase::Ended;
            break;
        }
        done += size_t(n);
        if (d->phase == Phase::Playing) {
            // The player itself reports the end only some seconds after the
            // last event; the song is over once its last note is let go
            // (silence written after that is not played).
            const int tick = fluid_player_get_current_tick(d->player);
            if (fluid_player_get_status(d->player) == FLUID_PLAYER_DONE ||
                (tick >= 0 && uint64_t(tick) >= d->soundEndTick)) {
                // The song is over: notes still held are let go, and the
                // stream runs on while they (and the reverb) die away.
                fluid_synth_all_notes_off(d->synth, -1);
                d->phase = Phase::Tail;
            }
            continue;
        }
        d->tailFrames += size_t(n);
        float peak = 0.0f;
        for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, std::fabs(at[i]));
        if (peak < kSilence || d->tailFrames >= kTailLimitFrames)
            d->phase = Phase::Ended;
    }
    return long(done);
}

void midiClose(void* decoder)
{
    delete static_cast<MidiDecoder*>(decoder);
}

const OrvaneAddonFormat kFormats[] = {{"MIDI", "*.mid;*.midi"}};

const OrvaneAddon kAddon = {
    ORVANE_ADDON_MAGIC, ORVANE_ADDON_ABI_VERSION, sizeof(OrvaneAddon), 0x01000000u,
    1, kFormats, midiOpen, midiRead, midiClose,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void)
{
    return &kAddon;
}
