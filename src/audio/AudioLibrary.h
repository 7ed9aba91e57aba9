// The audio library as the program sees it: decoding, playback, the external
// encoder with its cast connection, and the WMA network server.
//
// The operations keep the names, flags and error values of the classic BASS
// 2.4 API so that call sites read like the library they stand for; the
// implementation (Engine) is our own, on FFmpeg, libshout and libcurl.
//
// Conventions:
//  * Handles are 32-bit, 0 means failure; BASS_ErrorGetCode() then tells why.
//    The last error is kept per calling thread.
//  * Text is 8-bit (UTF-8 on this platform), passed as it stands.
//  * Every stream delivers 44100 Hz, 2 channels, signed 16-bit little-endian
//    samples, whatever the file holds.
//  * Callbacks run on the engine's own threads, never on the caller's; the
//    receiver must hand anything that touches widgets to its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio {

using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using HSTREAM = DWORD;
using HPLUGIN = DWORD;
using HENCODE = DWORD;
using HWMENCODE = DWORD;

// Version reported by BASS_GetVersion: 2.4 in the high word.
constexpr DWORD BASSVERSION = 0x0204;

// Error codes (BASS_ErrorGetCode).
enum : int {
    BASS_OK = 0,
    BASS_ERROR_MEM = 1,
    BASS_ERROR_FILEOPEN = 2,
    BASS_ERROR_DRIVER = 3,
    BASS_ERROR_HANDLE = 5,
    BASS_ERROR_FORMAT = 6,
    BASS_ERROR_POSITION = 7,
    BASS_ERROR_INIT = 8,
    BASS_ERROR_START = 9,
    BASS_ERROR_ALREADY = 14,
    BASS_ERROR_NOTAUDIO = 17,
    BASS_ERROR_NOCHAN = 18,
    BASS_ERROR_ILLTYPE = 19,
    BASS_ERROR_ILLPARAM = 20,
    BASS_ERROR_DEVICE = 23,
    BASS_ERROR_NOPLAY = 24,
    BASS_ERROR_FREQ = 25,
    BASS_ERROR_NOTFILE = 27,
    BASS_ERROR_EMPTY = 31,
    BASS_ERROR_NONET = 32,
    BASS_ERROR_CREATE = 33,
    BASS_ERROR_NOTAVAIL = 37,
    BASS_ERROR_DECODE = 38,
    BASS_ERROR_TIMEOUT = 40,
    BASS_ERROR_FILEFORM = 41,
    BASS_ERROR_VERSION = 43,
    BASS_ERROR_CODEC = 44,
    BASS_ERROR_ENDED = 45,
    BASS_ERROR_BUSY = 46,
    BASS_ERROR_UNKNOWN = -1,
    // WMA add-on
    BASS_ERROR_WMA_LICENSE = 1000,
    BASS_ERROR_WMA = 1001,
    BASS_ERROR_WMA_CODEC = 1002,
    // encoder add-on
    BASS_ERROR_ACM_CANCEL = 2000,
    BASS_ERROR_CAST_DENIED = 2100,
};

// BASS_SetConfig options.
constexpr DWORD BASS_CONFIG_BUFFER = 0;

// Stream flags.
constexpr DWORD BASS_STREAM_DECODE = 0x200000;

// Channel attributes.
constexpr DWORD BASS_ATTRIB_VOL = 2;

// BASS_ChannelIsActive / BASS_Encode_IsActive results.
constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;
constexpr DWORD BASS_ACTIVE_STALLED = 2;
constexpr DWORD BASS_ACTIVE_PAUSED = 3;

// BASS_ChannelGetData error result.
constexpr DWORD BASS_DATA_ERROR = 0xFFFFFFFFu;

// Encoder flags (BASS_Encode_Start).
constexpr DWORD BASS_ENCODE_NOHEAD = 1;   // no WAV header before the samples
constexpr DWORD BASS_ENCODE_BIGEND = 16;  // big-endian samples

// Encoder notices (ENCODENOTIFYPROC status).
constexpr DWORD BASS_ENCODE_NOTIFY_ENCODER = 1;        // the encoder process died
constexpr DWORD BASS_ENCODE_NOTIFY_CAST = 2;           // the server connection died
constexpr DWORD BASS_ENCODE_NOTIFY_CAST_TIMEOUT = 0x10000;  // a send timed out (warning)

// BASS_Encode_CastGetStats types.
constexpr DWORD BASS_ENCODE_STATS_SHOUT = 0;
constexpr DWORD BASS_ENCODE_STATS_ICE = 1;

// WMA add-on.
constexpr DWORD BASS_WMA_ENCODE_SCRIPT = 0x20000;
constexpr DWORD BASS_WMA_TAG_ANSI = 0;

// Encoder status notice: runs on an engine thread.
using ENCODENOTIFYPROC = void (*)(HENCODE handle, DWORD status, void* user);
// WMA client notice: runs on the server's thread. connect is non-zero for a
// client that starts receiving, 0 for one that leaves or is dropped; ip is
// "a.b.c.d:port" (IPv6 in brackets).
using CLIENTCONNECTPROC = void (*)(HWMENCODE handle, int connect, const char* ip, void* user);

// One format an add-on decodes: display name and ";"-joined patterns.
struct BASS_PLUGINFORM {
    std::string name;  // e.g. "FLAC"
    std::string exts;  // e.g. "*.flac"
};

struct BASS_PLUGININFO {
    DWORD version = 0;
    std::vector<BASS_PLUGINFORM> formats;
};

// A file's loudness as measured over its whole length (EBU R128 / ITU-R
// BS.1770): integrated loudness in LUFS (-inf when everything is below the
// absolute gate, i.e. silence) and true peak in dBTP (-inf for digital
// silence), of the samples a stream of the file delivers.
struct TrackLoudness {
    double integratedLufs = 0;
    double truePeakDbtp = 0;
    double seconds = 0;  // length of what was measured
};

class AudioLibrary {
public:
    virtual ~AudioLibrary() = default;

    // --- start-up and shutdown ---
    virtual DWORD BASS_GetVersion() = 0;
    virtual bool BASS_Init(int device, DWORD freq, DWORD flags, void* window, void* clsid) = 0;
    virtual bool BASS_SetConfig(DWORD option, DWORD value) = 0;
    virtual bool BASS_Free() = 0;
    virtual int BASS_ErrorGetCode() = 0;
    // What the last error's code does not say, in words ("password refused",
    // "port 8000 in use by icecast2 (process 812)"); empty when there is
    // nothing to add. Kept per calling thread beside the code. Not part of
    // the library's own operations: an addition of this engine.
    virtual std::string lastErrorDetail() { return {}; }

    // --- add-ons ---
    virtual HPLUGIN BASS_PluginLoad(const char* file, DWORD flags) = 0;
    // nullptr for an unknown handle; valid until the add-on is freed.
    virtual const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle) = 0;
    // handle 0 frees every add-on.
    virtual bool BASS_PluginFree(HPLUGIN handle) = 0;

    // --- streams and channels ---
    virtual HSTREAM BASS_StreamCreateFile(bool mem, const void* file, QWORD offset, QWORD length,
                                          DWORD flags) = 0;
    virtual bool BASS_StreamFree(HSTREAM handle) = 0;
    virtual bool BASS_ChannelPlay(DWORD handle, bool restart) = 0;
    virtual bool BASS_ChannelStop(DWORD handle) = 0;
    virtual DWORD BASS_ChannelIsActive(DWORD handle) = 0;
    virtual bool BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) = 0;
    // Bytes delivered, or BASS_DATA_ERROR.
    virtual DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) = 0;

    // --- loudness (operations of our own, not of the library) ---
    // A linear gain on everything the stream delivers from now on, to the
    // encoders and to BASS_ChannelGetData alike (1 = unchanged, the
    // default). Samples that would pass full scale are held at it; the
    // caller chooses a gain that keeps the true peak under it. Fails with
    // BASS_ERROR_HANDLE, or BASS_ERROR_ILLPARAM for a gain that is negative,
    // not finite or over 1000 (+60 dB).
    virtual bool setStreamGain(HSTREAM handle, float gain) = 0;
    // Decodes the whole file with the same decoders as BASS_StreamCreateFile
    // (add-ons included) and measures its loudness. Blocks for as long as the
    // decoding takes: call it from a worker thread. 'cancel' (may be null) is
    // polled between blocks; when it turns true the measurement stops and
    // fails with BASS_ERROR_ENDED. Other failures are those of
    // BASS_StreamCreateFile, and BASS_ERROR_MEM.
    virtual std::optional<TrackLoudness> measureLoudness(const char* file, const std::atomic<bool>* cancel) = 0;

    // --- WMA network server ---
    // std::nullopt when no codec is available; otherwise the offered bit
    // rates in bits per second (possibly none).
    virtual std::optional<std::vector<DWORD>> BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans,
                                                                      DWORD flags) = 0;
    virtual HWMENCODE BASS_WMA_EncodeOpenNetwork(DWORD freq, DWORD chans, DWORD flags,
                                                 DWORD bitrate, DWORD port, DWORD clients) = 0;
    virtual bool BASS_WMA_EncodeSetTag(HWMENCODE handle, const char* tag, const char* text,
                                       DWORD form) = 0;
    virtual bool BASS_WMA_EncodeSetNotify(HWMENCODE handle, CLIENTCONNECTPROC proc, void* user) = 0;
    virtual DWORD BASS_WMA_EncodeGetClients(HWMENCODE handle) = 0;
    // The TCP port the server listens on (the system's choice when opened
    // with port 0); -1 (BASS_ERROR_HANDLE) for an unknown handle.
    virtual DWORD BASS_WMA_EncodeGetPort(HWMENCODE handle) = 0;
    virtual bool BASS_WMA_EncodeWrite(HWMENCODE handle, const void* buffer, DWORD length) = 0;
    virtual bool BASS_WMA_EncodeClose(HWMENCODE handle) = 0;

    // --- external encoder and cast ---
    virtual HENCODE BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags) = 0;
    // Connects the encoder's output to a server; blocks until the server has
    // taken the source or refused it, at most 5 s. May be called from a
    // worker thread while other threads use the library: stopping the
    // encoder (or freeing its channel) meanwhile ends the wait at once with
    // BASS_ERROR_ENDED, and no connection is kept.
    virtual bool BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass,
                                      const char* content, const char* name, const char* url,
                                      const char* genre, const char* desc, const char* headers,
                                      DWORD bitrate, bool pub) = 0;
    virtual bool BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC proc, void* user) = 0;
    // handle: an encoder, or a channel (then: any encoder on it).
    virtual DWORD BASS_Encode_IsActive(DWORD handle) = 0;
    virtual bool BASS_Encode_SetChannel(HENCODE handle, DWORD channel) = 0;
    virtual bool BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url) = 0;
    // The server's statistics document, or std::nullopt on any failure.
    virtual std::optional<std::string> BASS_Encode_CastGetStats(HENCODE handle, DWORD type,
                                                                const char* pass) = 0;
    // handle: an encoder, or a channel (then: every encoder on it).
    virtual bool BASS_Encode_Stop(DWORD handle) = 0;
};

}  // namespace audio
