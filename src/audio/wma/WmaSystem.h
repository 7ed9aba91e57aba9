// The WMA network server: WMA v2 encoders, each serving a live ASF stream over
// HTTP on its own TCP port. The operations mirror the library's.
#pragma once

#include <optional>
#include <vector>

#include "../AudioLibrary.h"

namespace audio {

// The bit rates at which libavcodec's WMA v2 encoder opens for 44100 Hz
// stereo, probed once and cached. Empty when the codec is missing.
const std::vector<DWORD>& wmaEncoderRates();

class WmaSystem {
public:
    WmaSystem();
    ~WmaSystem();
    WmaSystem(const WmaSystem&) = delete;
    WmaSystem& operator=(const WmaSystem&) = delete;

    // Closes every encoder (BASS_Free).
    void shutdown();

    std::optional<std::vector<DWORD>> BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD flags);
    HWMENCODE BASS_WMA_EncodeOpenNetwork(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, DWORD port,
                                         DWORD clients);
    bool BASS_WMA_EncodeSetTag(HWMENCODE handle, const char* tag, const char* text, DWORD form);
    bool BASS_WMA_EncodeSetNotify(HWMENCODE handle, CLIENTCONNECTPROC proc, void* user);
    DWORD BASS_WMA_EncodeGetClients(HWMENCODE handle);
    bool BASS_WMA_EncodeWrite(HWMENCODE handle, const void* buffer, DWORD length);
    bool BASS_WMA_EncodeClose(HWMENCODE handle);
};

}  // namespace audio
