/*
 * Implements AudioLibrary by passing nearly every call to one of three parts: the plugin host for
 * add-ons, the stream system (built over that host) for streams, channels, encoders and casts, and
 * the WMA system for the network server. Engine itself keeps the init flag under a mutex, the
 * buffer setting, the version and the loudness measurement, which decodes a file directly without
 * creating a stream. Results are recorded with setLastError or fail, which BASS_ErrorGetCode reads
 * back.
 */
#include "Engine.h"

#include <algorithm>

#include "LastError.h"
#include "addon/PluginHost.h"
#include "analysis/LoudnessMeter.h"
#include "decode/Decoder.h"
#include "streams/StreamSystem.h"
#include "wma/WmaSystem.h"

namespace audio {

// Members are built in declaration order, plugins_ first, so the reference handed to StreamSystem
// points to a host that already exists.
Engine::Engine()
    : plugins_(std::make_unique<PluginHost>()),
      streams_(std::make_unique<StreamSystem>(*plugins_)),
      wma_(std::make_unique<WmaSystem>())
{
}

// Shuts servers and streams down before freeing every add-on with handle 0; without a successful
// BASS_Init, BASS_Free only records BASS_ERROR_INIT.
Engine::~Engine()
{
    BASS_Free();
    plugins_->free(0);
}

// 0x0204 shifted into the high word, with 1 in the low word, gives 0x02040001.
DWORD Engine::BASS_GetVersion() { return (BASSVERSION << 16) | 0x0001; }

bool Engine::BASS_Init(int device, DWORD freq, DWORD, void*, void*)
{
    // -1 is the default device and 0 "no sound"; this engine has one device,
    // its own playback clock, which both map to.
    if (device < -1 || device > 1) return fail(BASS_ERROR_DEVICE, false);
    // Checked before the lock: 0 Hz or over 384000 Hz is BASS_ERROR_FORMAT; the value is not
    // passed on, since streams deliver 44100 Hz.
    if (freq == 0 || freq > 384000) return fail(BASS_ERROR_FORMAT, false);
    std::lock_guard lock(initMutex_);
    // A second init without BASS_Free in between fails with BASS_ERROR_ALREADY; initialised_ is
    // set only after start() succeeds, so a failed start can be tried again.
    if (initialised_) return fail(BASS_ERROR_ALREADY, false);
    if (!streams_->start()) return fail(BASS_ERROR_INIT, false);
    initialised_ = true;
    setLastError(BASS_OK);
    return true;
}

bool Engine::BASS_SetConfig(DWORD option, DWORD value)
{
    // Only BASS_CONFIG_BUFFER is known and no init is needed; 3 is stored as 10 and 20000 as 5000,
    // in an atomic that bufferMs() reads without the lock.
    if (option != BASS_CONFIG_BUFFER) return fail(BASS_ERROR_ILLTYPE, false);
    // The library clamps the buffer to 10..5000 ms.
    bufferMs_ = std::clamp<DWORD>(value, 10, 5000);
    setLastError(BASS_OK);
    return true;
}

bool Engine::BASS_Free()
{
    std::lock_guard lock(initMutex_);
    if (!initialised_) return fail(BASS_ERROR_INIT, false);
    // Encoders and servers first, so that no callback arrives after this.
    wma_->shutdown();
    streams_->shutdown();
    // Cleared only after both shutdowns and under the lock, so a concurrent BASS_Init waits
    // instead of starting streams while they stop.
    initialised_ = false;
    setLastError(BASS_OK);
    return true;
}

int Engine::BASS_ErrorGetCode() { return lastError(); }
std::string Engine::lastErrorDetail() { return audio::lastErrorDetail(); }

HPLUGIN Engine::BASS_PluginLoad(const char* file, DWORD) { return plugins_->load(file); }
const BASS_PLUGININFO* Engine::BASS_PluginGetInfo(HPLUGIN handle) { return plugins_->info(handle); }
bool Engine::BASS_PluginFree(HPLUGIN handle) { return plugins_->free(handle); }

HSTREAM Engine::BASS_StreamCreateFile(bool mem, const void* file, QWORD offset, QWORD length, DWORD flags)
{
    return streams_->BASS_StreamCreateFile(mem, file, offset, length, flags);
}
bool Engine::BASS_StreamFree(HSTREAM handle) { return streams_->BASS_StreamFree(handle); }
bool Engine::BASS_ChannelPlay(DWORD handle, bool restart) { return streams_->BASS_ChannelPlay(handle, restart); }
bool Engine::BASS_ChannelStop(DWORD handle) { return streams_->BASS_ChannelStop(handle); }
DWORD Engine::BASS_ChannelIsActive(DWORD handle) { return streams_->BASS_ChannelIsActive(handle); }
bool Engine::BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    return streams_->BASS_ChannelSetAttribute(handle, attrib, value);
}
DWORD Engine::BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length)
{
    return streams_->BASS_ChannelGetData(handle, buffer, length);
}

bool Engine::setStreamGain(HSTREAM handle, float gain) { return streams_->setStreamGain(handle, gain); }

std::optional<TrackLoudness> Engine::measureLoudness(const char* file, const std::atomic<bool>* cancel)
{
    if (!file) return fail(BASS_ERROR_FILEOPEN, std::optional<TrackLoudness>{});
    SourceSpec source;
    source.path = file;
    int error = 0;
    auto decoder = openDecoder(source, *plugins_, error);
    // The decoder's own error code is kept; when it gives none, the file counts as an unknown
    // format.
    if (!decoder) return fail(error ? error : BASS_ERROR_FILEFORM, std::optional<TrackLoudness>{});
    LoudnessMeter meter;
    if (!meter.ok()) return fail(BASS_ERROR_MEM, std::optional<TrackLoudness>{});
    // A second of samples per block: few calls, and a cancel is seen within
    // a few milliseconds of decoding.
    std::vector<std::int16_t> block(std::size_t(kOutputRate) * kOutputChannels);
    for (;;) {
        // Checked before each read, so with one-second blocks a 3-minute file is read 181 times,
        // the last returning 0, and a cancel waits at most for the block in progress.
        if (cancel && cancel->load(std::memory_order_relaxed)) return fail(BASS_ERROR_ENDED, std::optional<TrackLoudness>{});
        const std::size_t got = decoder->read(block.data(), kOutputRate);
        if (got == 0) break;
        // A block the meter cannot take fails the whole measurement with BASS_ERROR_MEM; no
        // partial result is returned.
        if (!meter.add(block.data(), got)) return fail(BASS_ERROR_MEM, std::optional<TrackLoudness>{});
    }
    setLastError(BASS_OK);
    return meter.result();
}

// The WMA server operations go to wma_ unchanged; BASS_Free shuts that system down before the
// streams.
std::optional<std::vector<DWORD>> Engine::BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD flags)
{
    return wma_->BASS_WMA_EncodeGetRates(freq, chans, flags);
}
HWMENCODE Engine::BASS_WMA_EncodeOpenNetwork(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, DWORD port,
                                             DWORD clients)
{
    return wma_->BASS_WMA_EncodeOpenNetwork(freq, chans, flags, bitrate, port, clients);
}
bool Engine::BASS_WMA_EncodeSetTag(HWMENCODE handle, const char* tag, const char* text, DWORD form)
{
    return wma_->BASS_WMA_EncodeSetTag(handle, tag, text, form);
}
bool Engine::BASS_WMA_EncodeSetNotify(HWMENCODE handle, CLIENTCONNECTPROC proc, void* user)
{
    return wma_->BASS_WMA_EncodeSetNotify(handle, proc, user);
}
DWORD Engine::BASS_WMA_EncodeGetClients(HWMENCODE handle) { return wma_->BASS_WMA_EncodeGetClients(handle); }
DWORD Engine::BASS_WMA_EncodeGetPort(HWMENCODE handle) { return wma_->BASS_WMA_EncodeGetPort(handle); }
bool Engine::BASS_WMA_EncodeWrite(HWMENCODE handle, const void* buffer, DWORD length)
{
    return wma_->BASS_WMA_EncodeWrite(handle, buffer, length);
}
bool Engine::BASS_WMA_EncodeClose(HWMENCODE handle) { return wma_->BASS_WMA_EncodeClose(handle); }

HENCODE Engine::BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags)
{
    return streams_->BASS_Encode_Start(channel, cmdline, flags);
}
bool Engine::BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                                  const char* name, const char* url, const char* genre, const char* desc,
                                  const char* headers, DWORD bitrate, bool pub)
{
    return streams_->BASS_Encode_CastInit(handle, server, pass, content, name, url, genre, desc, headers, bitrate,
                                          pub);
}
bool Engine::BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC proc, void* user)
{
    return streams_->BASS_Encode_SetNotify(handle, proc, user);
}
DWORD Engine::BASS_Encode_IsActive(DWORD handle) { return streams_->BASS_Encode_IsActive(handle); }
bool Engine::BASS_Encode_SetChannel(HENCODE handle, DWORD channel)
{
    return streams_->BASS_Encode_SetChannel(handle, channel);
}
bool Engine::BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url)
{
    return streams_->BASS_Encode_CastSetTitle(handle, title, url);
}
std::optional<std::string> Engine::BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* pass)
{
    return streams_->BASS_Encode_CastGetStats(handle, type, pass);
}
bool Engine::BASS_Encode_Stop(DWORD handle) { return streams_->BASS_Encode_Stop(handle); }

}  // namespace audio
