// Our audio engine: the AudioLibrary on FFmpeg, libshout, libcurl and our own
// WMA network server. No sound card is needed: the playback clock is the
// device.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "AudioLibrary.h"

namespace audio {

// Only declared here; the unique_ptr members still compile because the constructor and destructor
// are defined in Engine.cpp, where these types are complete.
class PluginHost;
class StreamSystem;
class WmaSystem;

class Engine final : public AudioLibrary {
public:
    Engine();
    // Calls BASS_Free and then frees every add-on, so dropping the engine shuts down the stream
    // and WMA systems and releases all add-ons.
    ~Engine() override;

    DWORD BASS_GetVersion() override;
    bool BASS_Init(int device, DWORD freq, DWORD flags, void* window, void* clsid) override;
    bool BASS_SetConfig(DWORD option, DWORD value) override;
    bool BASS_Free() override;
    int BASS_ErrorGetCode() override;
    std::string lastErrorDetail() override;

    HPLUGIN BASS_PluginLoad(const char* file, DWORD flags) override;
    const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle) override;
    bool BASS_PluginFree(HPLUGIN handle) override;

    HSTREAM BASS_StreamCreateFile(bool mem, const void* file, QWORD offset, QWORD length, DWORD flags) override;
    bool BASS_StreamFree(HSTREAM handle) override;
    bool BASS_ChannelPlay(DWORD handle, bool restart) override;
    bool BASS_ChannelStop(DWORD handle) override;
    DWORD BASS_ChannelIsActive(DWORD handle) override;
    bool BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) override;
    DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) override;

    // Additions of this engine rather than library operations; measureLoudness does not check for
    // BASS_Init, so it works before init or after BASS_Free.
    bool setStreamGain(HSTREAM handle, float gain) override;
    std::optional<TrackLoudness> measureLoudness(const char* file, const std::atomic<bool>* cancel) override;

    std::optional<std::vector<DWORD>> BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD flags) override;
    HWMENCODE BASS_WMA_EncodeOpenNetwork(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, DWORD port,
                                         DWORD clients) override;
    bool BASS_WMA_EncodeSetTag(HWMENCODE handle, const char* tag, const char* text, DWORD form) override;
    bool BASS_WMA_EncodeSetNotify(HWMENCODE handle, CLIENTCONNECTPROC proc, void* user) override;
    DWORD BASS_WMA_EncodeGetClients(HWMENCODE handle) override;
    DWORD BASS_WMA_EncodeGetPort(HWMENCODE handle) override;
    bool BASS_WMA_EncodeWrite(HWMENCODE handle, const void* buffer, DWORD length) override;
    bool BASS_WMA_EncodeClose(HWMENCODE handle) override;

    // Encoder and cast operations take stream channels or their encoders, so they are handled by
    // the stream system, not the WMA system.
    HENCODE BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags) override;
    bool BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                              const char* name, const char* url, const char* genre, const char* desc,
                              const char* headers, DWORD bitrate, bool pub) override;
    bool BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC proc, void* user) override;
    DWORD BASS_Encode_IsActive(DWORD handle) override;
    bool BASS_Encode_SetChannel(HENCODE handle, DWORD channel) override;
    bool BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url) override;
    std::optional<std::string> BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* pass) override;
    bool BASS_Encode_Stop(DWORD handle) override;

    // The playback buffer length set with BASS_CONFIG_BUFFER, in ms.
    DWORD bufferMs() const { return bufferMs_.load(); }

private:
    // Declaration order matters: streams_ is constructed from *plugins_, so it is built after it
    // and destroyed before it.
    std::unique_ptr<PluginHost> plugins_;
    std::unique_ptr<StreamSystem> streams_;
    std::unique_ptr<WmaSystem> wma_;
    // Serialises BASS_Init and BASS_Free over initialised_; the forwarding operations do not take
    // it.
    std::mutex initMutex_;
    bool initialised_ = false;
    // 500 ms until BASS_SetConfig changes it; atomic, so bufferMs() needs no lock and may be read
    // from any thread.
    std::atomic<DWORD> bufferMs_{500};
};

}  // namespace audio
