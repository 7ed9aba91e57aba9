// The WMA network server: WMA v2 encoders, each serving a live ASF stream over
// HTTP on its own TCP port. The operations mirror the library's.
//
// BASS_WMA_EncodeWrite never waits for a client, but it keeps the writer
// within a few seconds of real time: audio written faster than it plays is
// held back (the call returns once the broadcast clock has caught up), so
// listeners hear it in real time and memory stays bounded. Error codes:
// BASS_ERROR_WMA_CODEC for a format or bit rate the encoder does not offer,
// BASS_ERROR_ILLPARAM for a bad port, client count, length or tag form,
// BASS_ERROR_NONET when the port cannot be listened on (taken, or
// privileged), BASS_ERROR_NOTAVAIL for a header tag once the header is out
// (or a script tag without BASS_WMA_ENCODE_SCRIPT), BASS_ERROR_HANDLE for an
// unknown or closed encoder.
#pragma once

#include <memory>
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

    // The TCP port an encoder listens on (the system's choice for port 0);
    // -1 with BASS_ERROR_HANDLE for an unknown handle.
    DWORD BASS_WMA_EncodeGetPort(HWMENCODE handle);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace audio
