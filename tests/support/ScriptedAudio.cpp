/*
 * Answers the audio library's calls from settings a test fills in (known stream paths, addons,
 * success flags, encoder rates, stats replies), and records many calls as strings in `calls` that
 * called() and count() match by prefix. Plugins, streams, WMA servers and encoders all take their
 * handles from the one counter nextHandle_. Errors land in lastError on the constructing thread
 * and in a thread_local slot on any other, so BASS_ErrorGetCode reports the caller's own failure.
 * Three waits (loudness, cast init, stats) can be held by a test, counted while threads sit in
 * them, and released. raiseNotice and raiseClientNotice run a registered callback on a new thread
 * and join it.
 */
#include "ScriptedAudio.h"

#include <algorithm>
#include <cstring>
#include <thread>

using namespace audio;

namespace {
// The last error of a thread other than the one that made the library.
thread_local int t_workerError = 0;
}  // namespace

// The constructing thread is the owner: fail() and BASS_ErrorGetCode pick lastError or the
// thread_local slot by comparing against it.
ScriptedAudio::ScriptedAudio() : owner_(std::this_thread::get_id()) {}

// Always returns false, so bool functions can `return fail(...)`, and handle-returning ones get 0
// from it, as BASS_PluginLoad does.
bool ScriptedAudio::fail(int code)
{
    if (std::this_thread::get_id() == owner_)
        lastError = code;
    else
        t_workerError = code;
    return false;
}

bool ScriptedAudio::called(const std::string& prefix) const { return count(prefix) > 0; }

int ScriptedAudio::count(const std::string& prefix) const
{
    // rfind(prefix, 0) == 0 is a starts-with test: prefix "BASS_StreamFree" matches
    // "BASS_StreamFree 5", "BASS_Stream" matches both create and free, and an empty prefix matches
    // every call.
    return int(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Marks the stream played out: BASS_ChannelIsActive then reports it inactive whether or not it
// decodes, and BASS_ChannelGetData fails with BASS_ERROR_ENDED. An unknown handle is ignored.
void ScriptedAudio::finish(DWORD handle)
{
    auto it = openStreams.find(handle);
    if (it != openStreams.end()) {
        it->second.playing = false;
        it->second.remaining = 0;
    }
}

DWORD ScriptedAudio::BASS_GetVersion()
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_GetVersion");
    return version;
}

bool ScriptedAudio::BASS_Init(int, DWORD, DWORD, void*, void*)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_Init");
    // On failure initialised_ keeps its previous value.
    if (!initSucceeds) return fail(BASS_ERROR_DEVICE);
    initialised_ = true;
    return true;
}

bool ScriptedAudio::BASS_SetConfig(DWORD option, DWORD value)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_SetConfig " + std::to_string(option) + " " + std::to_string(value));
    return true;
}

bool ScriptedAudio::BASS_Free()
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_Free");
    initialised_ = false;
    return true;
}

int ScriptedAudio::BASS_ErrorGetCode()
{
    // Takes no lock; reads the slot that fail() wrote for this same thread.
    return std::this_thread::get_id() == owner_ ? lastError : t_workerError;
}
// failureDetail is only returned while the calling thread has a nonzero error code.
std::string ScriptedAudio::lastErrorDetail() { return BASS_ErrorGetCode() != 0 ? failureDetail : std::string(); }

HPLUGIN ScriptedAudio::BASS_PluginLoad(const char* file, DWORD)
{
    const std::lock_guard lock(mutex_);
    std::string path = file ? file : "";
    // With no '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole string is the
    // name; "/opt/lib/libx.so" gives "libx.so". Addons are keyed by bare file name, so the
    // directory never matters.
    std::string name = path.substr(path.find_last_of('/') + 1);
    calls.push_back("BASS_PluginLoad " + name);
    auto it = addons.find(name);
    if (it == addons.end()) return fail(BASS_ERROR_FILEFORM);
    DWORD h = nextHandle_++;
    // The returned pointer from BASS_PluginGetInfo points into this map and lasts until
    // BASS_PluginFree erases the entry.
    loadedAddons_[h] = it->second;
    return h;
}

const BASS_PLUGININFO* ScriptedAudio::BASS_PluginGetInfo(HPLUGIN handle)
{
    const std::lock_guard lock(mutex_);
    auto it = loadedAddons_.find(handle);
    if (it == loadedAddons_.end()) {
        fail(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return &it->second;
}

bool ScriptedAudio::BASS_PluginFree(HPLUGIN handle)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_PluginFree " + std::to_string(handle));
    // Handle 0 frees every loaded addon; an unknown handle is not an error.
    if (handle == 0) loadedAddons_.clear();
    else loadedAddons_.erase(handle);
    return true;
}

HSTREAM ScriptedAudio::BASS_StreamCreateFile(bool, const void* file, QWORD, QWORD, DWORD flags)
{
    const std::lock_guard lock(mutex_);
    std::string path = file ? static_cast<const char*>(file) : "";
    calls.push_back("BASS_StreamCreateFile " + path);
    auto it = streams.find(path);
    if (it == streams.end()) {
        // A path not scripted in `streams` fails with the test's failureCode.
        fail(failureCode);
        return 0;
    }
    DWORD h = nextHandle_++;
    openStreams[h] = Stream{path, flags, it->second, false};
    return h;
}

bool ScriptedAudio::BASS_StreamFree(HSTREAM handle)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_StreamFree " + std::to_string(handle));
    // erase returns 0 for an unknown handle. Encoders on the freed stream are only marked
    // inactive, so encoderOn still finds them and BASS_Encode_IsActive reports them stopped.
    if (!openStreams.erase(handle)) return fail(BASS_ERROR_HANDLE);
    for (auto& [h, e] : encoders)
        if (e.channel == handle) e.active = false;
    return true;
}

bool ScriptedAudio::BASS_ChannelPlay(DWORD handle, bool)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_ChannelPlay " + std::to_string(handle));
    auto it = openStreams.find(handle);
    if (it == openStreams.end()) return fail(BASS_ERROR_HANDLE);
    // Decode streams never become playing; their activity comes from the bytes left (see
    // BASS_ChannelIsActive).
    if (!(it->second.flags & BASS_STREAM_DECODE)) it->second.playing = true;
    return true;
}

bool ScriptedAudio::BASS_ChannelStop(DWORD handle)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_ChannelStop " + std::to_string(handle));
    auto it = openStreams.find(handle);
    if (it == openStreams.end()) return fail(BASS_ERROR_HANDLE);
    it->second.playing = false;
    return true;
}

DWORD ScriptedAudio::BASS_ChannelIsActive(DWORD handle)
{
    const std::lock_guard lock(mutex_);
    auto it = openStreams.find(handle);
    if (it == openStreams.end()) return BASS_ACTIVE_STOPPED;
    // A decode stream counts as active while bytes remain; once reads or finish() drain it, this
    // returns 0.
    if (it->second.flags & BASS_STREAM_DECODE) return it->second.remaining > 0 ? BASS_ACTIVE_PLAYING : 0;
    return it->second.playing ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
}

bool ScriptedAudio::BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_ChannelSetAttribute " + std::to_string(handle) + " " + std::to_string(attrib));
    auto it = openStreams.find(handle);
    if (it == openStreams.end()) return fail(BASS_ERROR_HANDLE);
    // Only volume is stored; other attributes appear only in `calls`.
    if (attrib == BASS_ATTRIB_VOL) it->second.volume = value;
    return true;
}

bool ScriptedAudio::setStreamGain(audio::HSTREAM handle, float gain)
{
    calls.push_back("setStreamGain " + std::to_string(handle) + " " + std::to_string(gain));
    auto it = openStreams.find(handle);
    if (it == openStreams.end()) return fail(BASS_ERROR_HANDLE);
    // Kept apart from the volume attribute, so tests can check each on its own.
    it->second.gain = gain;
    return true;
}

std::optional<audio::TrackLoudness> ScriptedAudio::measureLoudness(const char* file, const std::atomic<bool>* cancel)
{
    std::unique_lock lock(loudnessMutex_);
    // Each request is recorded before any hold, so measured() shows threads that are still
    // waiting.
    measured_.push_back(file ? file : "");
    loudnessCv_.notify_all();
    // The cancel flag has no notice of its own: looked at every few ms, as
    // the engine does between blocks.
    while (loudnessHeld_ && !(cancel && *cancel)) loudnessCv_.wait_for(lock, std::chrono::milliseconds(5));
    if (cancel && *cancel) return std::nullopt;
    auto it = loudness_.find(file ? file : "");
    // A missing path and a path scripted with nullopt both give nullopt, so setLoudness(path,
    // nullopt) scripts a failed measurement. A set cancel flag wins even over a scripted result.
    if (it == loudness_.end() || !it->second) return std::nullopt;
    return it->second;
}

void ScriptedAudio::setLoudness(const std::string& path, std::optional<audio::TrackLoudness> result)
{
    std::lock_guard lock(loudnessMutex_);
    loudness_[path] = result;
}

void ScriptedAudio::holdMeasurements()
{
    std::lock_guard lock(loudnessMutex_);
    loudnessHeld_ = true;
}

void ScriptedAudio::releaseMeasurements()
{
    std::lock_guard lock(loudnessMutex_);
    loudnessHeld_ = false;
    // Wakes held measurers at once rather than on their next 5 ms check.
    loudnessCv_.notify_all();
}

std::vector<std::string> ScriptedAudio::measured()
{
    std::lock_guard lock(loudnessMutex_);
    // A copy, read under the lock while measurements may still be arriving.
    return measured_;
}

DWORD ScriptedAudio::BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length)
{
    const std::lock_guard lock(mutex_);
    // Checked before the handle lookup, so a listed handle fails with BASS_ERROR_DECODE even when
    // no such stream is open.
    if (failingReads.count(handle)) {
        fail(BASS_ERROR_DECODE);
        return BASS_DATA_ERROR;
    }
    auto it = openStreams.find(handle);
    if (it == openStreams.end()) {
        fail(BASS_ERROR_HANDLE);
        return BASS_DATA_ERROR;
    }
    // With 10000 bytes left and 4096-byte reads: 4096, 4096, 1808, then the fourth read fails with
    // BASS_ERROR_ENDED. The data is always zeros, i.e. silence.
    DWORD n = std::min(length, it->second.remaining);
    if (n == 0) {
        fail(BASS_ERROR_ENDED);
        return BASS_DATA_ERROR;
    }
    std::memset(buffer, 0, n);
    it->second.remaining -= n;
    return n;
}

std::optional<std::vector<DWORD>> ScriptedAudio::BASS_WMA_EncodeGetRates(DWORD, DWORD, DWORD)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_WMA_EncodeGetRates");
    // An unset `rates` means no codec: the error is set and nullopt returned; a set list is
    // returned as is.
    if (!rates) fail(BASS_ERROR_WMA_CODEC);
    return rates;
}

HWMENCODE ScriptedAudio::BASS_WMA_EncodeOpenNetwork(DWORD, DWORD, DWORD, DWORD bitrate, DWORD port, DWORD clients)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_WMA_EncodeOpenNetwork " + std::to_string(bitrate) + " " + std::to_string(port));
    if (!wmaOpenSucceeds) {
        fail(failureCode);
        return 0;
    }
    DWORD h = nextHandle_++;
    // A new server starts with no tags, no writes and no callback.
    wmaServers[h] = Wma{bitrate, port, clients, {}, {}, nullptr, nullptr};
    return h;
}

bool ScriptedAudio::BASS_WMA_EncodeSetTag(HWMENCODE handle, const char* tag, const char* text, DWORD)
{
    const std::lock_guard lock(mutex_);
    calls.push_back(std::string("BASS_WMA_EncodeSetTag ") + (tag ? tag : "") + " " + (text ? text : ""));
    auto it = wmaServers.find(handle);
    if (it == wmaServers.end()) return fail(BASS_ERROR_HANDLE);
    it->second.tags.emplace_back(tag ? tag : "", text ? text : "");
    return true;
}

bool ScriptedAudio::BASS_WMA_EncodeSetNotify(HWMENCODE handle, CLIENTCONNECTPROC proc, void* user)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_WMA_EncodeSetNotify");
    auto it = wmaServers.find(handle);
    if (it == wmaServers.end()) return fail(BASS_ERROR_HANDLE);
    it->second.notify = proc;
    it->second.user = user;
    return true;
}

DWORD ScriptedAudio::BASS_WMA_EncodeGetClients(HWMENCODE handle)
{
    const std::lock_guard lock(mutex_);
    if (!wmaServers.count(handle)) {
        fail(BASS_ERROR_HANDLE);
        return 0;
    }
    // Every open server reports the same wmaClients count the test sets.
    return wmaClients;
}

DWORD ScriptedAudio::BASS_WMA_EncodeGetPort(HWMENCODE handle)
{
    calls.push_back("BASS_WMA_EncodeGetPort");
    auto it = wmaServers.find(handle);
    if (it == wmaServers.end()) {
        fail(BASS_ERROR_HANDLE);
        return DWORD(-1);
    }
    // Port 0 at open means the server picks one, answered with wmaChosenPort; opened on 8000 it
    // returns 8000.
    return it->second.port != 0 ? it->second.port : wmaChosenPort;
}

bool ScriptedAudio::BASS_WMA_EncodeWrite(HWMENCODE handle, const void*, DWORD length)
{
    const std::lock_guard lock(mutex_);
    auto it = wmaServers.find(handle);
    if (it == wmaServers.end()) return fail(BASS_ERROR_HANDLE);
    // Only the length is kept; the bytes themselves are never read.
    it->second.writes.push_back(length);
    return true;
}

bool ScriptedAudio::BASS_WMA_EncodeClose(HWMENCODE handle)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_WMA_EncodeClose " + std::to_string(handle));
    auto it = wmaServers.find(handle);
    if (it == wmaServers.end()) return fail(BASS_ERROR_HANDLE);
    // Kept after closing so tests can inspect it and raiseClientNotice can still reach its
    // callback.
    closedWmaServers[handle] = it->second;
    wmaServers.erase(it);
    return true;
}

HENCODE ScriptedAudio::BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags)
{
    const std::lock_guard lock(mutex_);
    calls.push_back(std::string("BASS_Encode_Start ") + (cmdline ? cmdline : ""));
    // Order matters: with encodeStartSucceeds false the error is BASS_ERROR_FILEOPEN even for an
    // unknown channel; otherwise an unknown channel gives BASS_ERROR_HANDLE.
    if (!encodeStartSucceeds || !openStreams.count(channel)) {
        fail(encodeStartSucceeds ? BASS_ERROR_HANDLE : BASS_ERROR_FILEOPEN);
        return 0;
    }
    DWORD h = nextHandle_++;
    encoders[h] = Encoder{channel, cmdline ? cmdline : "", flags};
    return h;
}

bool ScriptedAudio::BASS_Encode_CastInit(HENCODE handle, const char* server, const char*, const char*, const char*,
                                         const char*, const char*, const char*, const char*, DWORD, bool)
{
    // May be called on a worker thread: waits, unlocked, while held.
    std::unique_lock lock(mutex_);
    calls.push_back(std::string("BASS_Encode_CastInit ") + (server ? server : ""));
    if (!encoders.count(handle)) return fail(BASS_ERROR_HANDLE);
    // The counter lets castInitsWaiting() tell a test a thread is parked here. wait() releases
    // mutex_, so other calls, including BASS_Encode_Stop removing this encoder, go on meanwhile.
    ++castInitsWaiting_;
    castInitCv_.wait(lock, [&] { return !castInitHeld_; });
    --castInitsWaiting_;
    // Stopped while the server kept it waiting: the engine gives up then.
    if (!encoders.count(handle)) return fail(BASS_ERROR_ENDED);
    // Scripted results are taken one per call, then castInitSucceeds applies: queue {false, true}
    // with castInitSucceeds true gives fail, succeed, succeed.
    bool succeeds = castInitSucceeds;
    if (!castInitResults.empty()) {
        succeeds = castInitResults.front();
        castInitResults.pop_front();
    }
    if (!succeeds) return fail(failureCode);
    // Clears the thread_local error code; lastError keeps whatever it held.
    t_workerError = 0;
    return true;
}

void ScriptedAudio::holdCastInit()
{
    const std::lock_guard lock(mutex_);
    castInitHeld_ = true;
}

void ScriptedAudio::releaseCastInit()
{
    {
        const std::lock_guard lock(mutex_);
        castInitHeld_ = false;
    }
    // Notified after unlocking, so woken threads can take mutex_ straight away.
    castInitCv_.notify_all();
}

int ScriptedAudio::castInitsWaiting()
{
    const std::lock_guard lock(mutex_);
    return castInitsWaiting_;
}

bool ScriptedAudio::BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC proc, void* user)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_Encode_SetNotify");
    auto it = encoders.find(handle);
    if (it == encoders.end()) return fail(BASS_ERROR_HANDLE);
    it->second.notify = proc;
    it->second.user = user;
    return true;
}

DWORD ScriptedAudio::BASS_Encode_IsActive(DWORD handle)
{
    const std::lock_guard lock(mutex_);
    auto it = encoders.find(handle);
    // The handle is tried as an encoder first, then as a channel that is active when any of its
    // encoders is. A channel whose encoders are all inactive falls through to BASS_ERROR_HANDLE.
    if (it != encoders.end()) return it->second.active ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
    for (auto& [h, e] : encoders)
        if (e.channel == handle && e.active) return BASS_ACTIVE_PLAYING;
    fail(BASS_ERROR_HANDLE);
    return BASS_ACTIVE_STOPPED;
}

bool ScriptedAudio::BASS_Encode_SetChannel(HENCODE handle, DWORD channel)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_Encode_SetChannel " + std::to_string(channel));
    auto it = encoders.find(handle);
    // Handles are checked before setChannelSucceeds, so a bad handle reports BASS_ERROR_HANDLE
    // rather than failureCode.
    if (it == encoders.end() || !openStreams.count(channel)) return fail(BASS_ERROR_HANDLE);
    if (!setChannelSucceeds) return fail(failureCode);
    it->second.channel = channel;
    return true;
}

bool ScriptedAudio::BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char*)
{
    const std::lock_guard lock(mutex_);
    auto it = encoders.find(handle);
    if (it == encoders.end()) return fail(BASS_ERROR_HANDLE);
    it->second.title = title ? title : "";
    // The encoder keeps only the latest title; castTitles keeps every one in order.
    castTitles.push_back(it->second.title);
    return true;
}

std::optional<std::string> ScriptedAudio::BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char*)
{
    // Called on a worker thread: touches only the locked cast part.
    std::unique_lock lock(statsMutex_);
    // Uses statsMutex_ rather than mutex_, so a held stats call blocks none of the other calls.
    // Every request is recorded, held or not.
    statsRequests_.emplace_back(handle, type);
    ++statsWaiting_;
    statsCv_.wait(lock, [&] { return !statsHeld_; });
    --statsWaiting_;
    if (handle == 0) return std::nullopt;
    auto it = statsByType_.find(type);
    // A reply scripted for the type (even nullopt) wins; otherwise the general `stats` reply is
    // used. Handle 0 always gives nullopt.
    return it != statsByType_.end() ? it->second : stats;
}

// ---------------------------------------------------------------- cast broadcast

void ScriptedAudio::setStats(DWORD type, std::optional<std::string> reply)
{
    std::lock_guard lock(statsMutex_);
    // A nullopt reply still counts as scripted, so BASS_Encode_CastGetStats returns nullopt for
    // that type.
    statsByType_[type] = std::move(reply);
}

std::vector<std::pair<DWORD, DWORD>> ScriptedAudio::statsRequests()
{
    std::lock_guard lock(statsMutex_);
    return statsRequests_;
}

void ScriptedAudio::holdStats()
{
    std::lock_guard lock(statsMutex_);
    statsHeld_ = true;
}

void ScriptedAudio::releaseStats()
{
    {
        std::lock_guard lock(statsMutex_);
        statsHeld_ = false;
    }
    statsCv_.notify_all();
}

int ScriptedAudio::statsWaiting()
{
    std::lock_guard lock(statsMutex_);
    return statsWaiting_;
}

void ScriptedAudio::raiseNotice(HENCODE encoder, DWORD status)
{
    auto it = encoders.find(encoder);
    if (it == encoders.end() || !it->second.notify) return;
    ENCODENOTIFYPROC proc = it->second.notify;
    void* user = it->second.user;
    // The callback runs on a new thread, but join() means it has finished before raiseNotice
    // returns.
    std::thread([=] { proc(encoder, status, user); }).join();
}

HENCODE ScriptedAudio::encoderOn(DWORD channel) const
{
    // Returns the first encoder found on the channel, or 0 when there is none.
    for (auto& [h, e] : encoders)
        if (e.channel == channel) return h;
    return 0;
}

bool ScriptedAudio::BASS_Encode_Stop(DWORD handle)
{
    const std::lock_guard lock(mutex_);
    calls.push_back("BASS_Encode_Stop " + std::to_string(handle));
    // The handle is tried as an encoder first; otherwise it is taken as a channel and all its
    // encoders go. Removal makes a held BASS_Encode_CastInit fail with BASS_ERROR_ENDED once
    // released.
    if (encoders.erase(handle)) return true;
    bool any = false;
    for (auto it = encoders.begin(); it != encoders.end();) {
        if (it->second.channel == handle) {
            it = encoders.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any ? true : fail(BASS_ERROR_HANDLE);
}

void ScriptedAudio::raiseClientNotice(DWORD server, bool connect, const std::string& ip)
{
    // A closed server's notice stands for one raised just before its close.
    const Wma* wma = nullptr;
    // Open servers are searched first, then closed ones.
    if (auto it = wmaServers.find(server); it != wmaServers.end()) wma = &it->second;
    else if (auto c = closedWmaServers.find(server); c != closedWmaServers.end()) wma = &c->second;
    if (!wma || !wma->notify) return;
    const audio::CLIENTCONNECTPROC proc = wma->notify;
    void* user = wma->user;
    // [=] copies the string ip, so c_str() stays valid for the call; connect is passed as 1 or 0.
    std::thread([=] { proc(server, connect ? 1 : 0, ip.c_str(), user); }).join();
}
