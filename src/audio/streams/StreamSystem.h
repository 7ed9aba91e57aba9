// Streams, the playback clock, the external encoders and their cast
// connections. The operations mirror the library's under the same names; the
// Engine forwards to them.
#pragma once

#include <optional>
#include <string>

#include "../AudioLibrary.h"

namespace audio {

class PluginHost;

class StreamSystem {
public:
    explicit StreamSystem(PluginHost& plugins);
    ~StreamSystem();
    StreamSystem(const StreamSystem&) = delete;
    StreamSystem& operator=(const StreamSystem&) = delete;

    // Starts the playback clock (BASS_Init).
    bool start();
    // Frees every stream and encoder and stops the clock (BASS_Free).
    void shutdown();

    HSTREAM BASS_StreamCreateFile(bool mem, const void* file, QWORD offset, QWORD length, DWORD flags);
    bool BASS_StreamFree(HSTREAM handle);
    bool BASS_ChannelPlay(DWORD handle, bool restart);
    bool BASS_ChannelStop(DWORD handle);
    DWORD BASS_ChannelIsActive(DWORD handle);
    bool BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
    DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);

    HENCODE BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags);
    bool BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                              const char* name, const char* url, const char* genre, const char* desc,
                              const char* headers, DWORD bitrate, bool pub);
    bool BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC proc, void* user);
    DWORD BASS_Encode_IsActive(DWORD handle);
    bool BASS_Encode_SetChannel(HENCODE handle, DWORD channel);
    bool BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url);
    std::optional<std::string> BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* pass);
    bool BASS_Encode_Stop(DWORD handle);

private:
    PluginHost& plugins_;
};

}  // namespace audio
