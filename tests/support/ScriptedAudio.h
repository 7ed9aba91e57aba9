// A scripted AudioLibrary for window tests: every call is recorded by name,
// results come from the fields below. Streams: a file opens when it is in
// `streams` (by full path); a decoding stream then delivers its byte count
// and reports stopped once drained; a playing stream stays active until
// stopped or `finish(handle)` is called. Encoders, WMA servers and add-ons are
// likewise plain records.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioLibrary.h"

class ScriptedAudio final : public audio::AudioLibrary {
public:
    using DWORD = audio::DWORD;

    ScriptedAudio();

    // --- script ---
    DWORD version = 0x02040001;
    bool initSucceeds = true;
    std::optional<std::vector<DWORD>> rates = std::vector<DWORD>{64000, 96000, 128000, 160000};
    std::map<std::string, audio::BASS_PLUGININFO> addons;  // by file name (not path) that loads
    std::map<std::string, DWORD> streams;                  // openable files and their data length in bytes
    bool encodeStartSucceeds = true;
    bool castInitSucceeds = true;
    bool wmaOpenSucceeds = true;
    DWORD wmaChosenPort = 50123;  // the port a server opened with port 0 reports
    DWORD wmaClients = 0;
    std::optional<std::string> stats;
    int failureCode = audio::BASS_ERROR_FILEOPEN;  // the error code failed calls set
    std::string failureDetail;  // the reason in words beside it (lastErrorDetail while lastError is set)

    // --- record ---
    std::vector<std::string> calls;  // e.g. "BASS_Init", "BASS_PluginLoad bassflac.so"
    int lastError = 0;
    struct Stream {
        std::string path;
        DWORD flags;
        DWORD remaining;
        bool playing;
        float volume = 1.0f;
        float gain = 1.0f;  // setStreamGain
    };
    std::map<DWORD, Stream> openStreams;
    struct Encoder {
        DWORD channel;
        std::string cmdline;
        DWORD flags;
        bool active = true;
        std::string title;
        audio::ENCODENOTIFYPROC notify = nullptr;
        void* user = nullptr;
    };
    std::map<DWORD, Encoder> encoders;
    struct Wma {
        DWORD bitrate, port, clients;
        std::vector<std::pair<std::string, std::string>> tags;
        std::vector<DWORD> writes;
        audio::CLIENTCONNECTPROC notify = nullptr;
        void* user = nullptr;
    };
    std::map<DWORD, Wma> wmaServers;
    std::vector<std::string> castTitles;

    // --- WMA server broadcast ---
    // Servers closed so far, with what they received.
    std::map<DWORD, Wma> closedWmaServers;
    // Streams whose next reads fail (BASS_DATA_ERROR) while they stay active.
    std::set<DWORD> failingReads;
    // Calls the server's client notice from a thread of its own, as the
    // real server does, and waits for that thread.
    void raiseClientNotice(DWORD server, bool connect, const std::string& ip);

    // ---------------------------------------------------------- cast broadcast
    // Statistics are requested from a worker thread: this part is locked and
    // records its requests apart from `calls`.
    // The reply to each request of a type (BASS_ENCODE_STATS_*); a type with
    // none set answers `stats`.
    void setStats(DWORD type, std::optional<std::string> reply);
    // Requests seen so far: (encoder, type).
    std::vector<std::pair<DWORD, DWORD>> statsRequests();
    // While held, statistics requests wait (a slow server) until released.
    void holdStats();
    void releaseStats();
    // Requests waiting in holdStats.
    int statsWaiting();

    // Results of the next BASS_Encode_CastInit calls, first to last; when
    // none is left, castInitSucceeds decides.
    std::deque<bool> castInitResults;
    // The cast's login may run on a worker thread: every call of the library
    // is locked, and the last error is kept per thread (`lastError` is the
    // creating thread's). While held, logins wait (a server that does not
    // answer) until released; one whose encoder is stopped meanwhile then
    // fails with BASS_ERROR_ENDED, as the engine's does.
    void holdCastInit();
    void releaseCastInit();
    // Logins waiting in holdCastInit.
    int castInitsWaiting();
    // BASS_Encode_SetChannel fails (with failureCode) when false.
    bool setChannelSucceeds = true;
    // Raises an encoder notice the way the engine does: from a thread of its
    // own, which ends when the notice procedure has returned.
    void raiseNotice(audio::HENCODE encoder, DWORD status);
    // The encoder set on a channel (0 for none).
    audio::HENCODE encoderOn(DWORD channel) const;
    // ---------------------------------------------------------- (end)

    // ---------------------------------------------------------- loudness
    // Measurements run on a worker thread: this part is locked and records
    // its requests apart from `calls`. A file in the table measures as
    // given; any other fails.
    void setLoudness(const std::string& path, std::optional<audio::TrackLoudness> result);
    // Paths measured so far, in order (a measurement counts from its start).
    std::vector<std::string> measured();
    // While held, measurements wait (a long file) until released or
    // cancelled through their cancel flag.
    void holdMeasurements();
    void releaseMeasurements();
    // ---------------------------------------------------------- (end)

    bool called(const std::string& prefix) const;
    int count(const std::string& prefix) const;
    // The playing stream reaches its end.
    void finish(DWORD handle);

    // --- AudioLibrary ---
    DWORD BASS_GetVersion() override;
    bool BASS_Init(int device, DWORD freq, DWORD flags, void* window, void* clsid) override;
    bool BASS_SetConfig(DWORD option, DWORD value) override;
    bool BASS_Free() override;
    int BASS_ErrorGetCode() override;
    std::string lastErrorDetail() override;
    audio::HPLUGIN BASS_PluginLoad(const char* file, DWORD flags) override;
    const audio::BASS_PLUGININFO* BASS_PluginGetInfo(audio::HPLUGIN handle) override;
    bool BASS_PluginFree(audio::HPLUGIN handle) override;
    audio::HSTREAM BASS_StreamCreateFile(bool mem, const void* file, audio::QWORD offset, audio::QWORD length,
                                         DWORD flags) override;
    bool BASS_StreamFree(audio::HSTREAM handle) override;
    bool BASS_ChannelPlay(DWORD handle, bool restart) override;
    bool BASS_ChannelStop(DWORD handle) override;
    DWORD BASS_ChannelIsActive(DWORD handle) override;
    bool BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) override;
    DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) override;
    bool setStreamGain(audio::HSTREAM handle, float gain) override;
    std::optional<audio::TrackLoudness> measureLoudness(const char* file, const std::atomic<bool>* cancel) override;
    std::optional<std::vector<DWORD>> BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD flags) override;
    audio::HWMENCODE BASS_WMA_EncodeOpenNetwork(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, DWORD port,
                                                DWORD clients) override;
    bool BASS_WMA_EncodeSetTag(audio::HWMENCODE handle, const char* tag, const char* text, DWORD form) override;
    bool BASS_WMA_EncodeSetNotify(audio::HWMENCODE handle, audio::CLIENTCONNECTPROC proc, void* user) override;
    DWORD BASS_WMA_EncodeGetClients(audio::HWMENCODE handle) override;
    DWORD BASS_WMA_EncodeGetPort(audio::HWMENCODE handle) override;
    bool BASS_WMA_EncodeWrite(audio::HWMENCODE handle, const void* buffer, DWORD length) override;
    bool BASS_WMA_EncodeClose(audio::HWMENCODE handle) override;
    audio::HENCODE BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags) override;
    bool BASS_Encode_CastInit(audio::HENCODE handle, const char* server, const char* pass, const char* content,
                              const char* name, const char* url, const char* genre, const char* desc,
                              const char* headers, DWORD bitrate, bool pub) override;
    bool BASS_Encode_SetNotify(audio::HENCODE handle, audio::ENCODENOTIFYPROC proc, void* user) override;
    DWORD BASS_Encode_IsActive(DWORD handle) override;
    bool BASS_Encode_SetChannel(audio::HENCODE handle, DWORD channel) override;
    bool BASS_Encode_CastSetTitle(audio::HENCODE handle, const char* title, const char* url) override;
    std::optional<std::string> BASS_Encode_CastGetStats(audio::HENCODE handle, DWORD type, const char* pass) override;
    bool BASS_Encode_Stop(DWORD handle) override;

private:
    std::recursive_mutex mutex_;  // the library's calls
    std::condition_variable_any castInitCv_;
    bool castInitHeld_ = false;
    int castInitsWaiting_ = 0;
    std::thread::id owner_;
    std::mutex loudnessMutex_;
    std::condition_variable loudnessCv_;
    bool loudnessHeld_ = false;
    std::map<std::string, std::optional<audio::TrackLoudness>> loudness_;
    std::vector<std::string> measured_;

    std::mutex statsMutex_;
    std::condition_variable statsCv_;
    std::map<DWORD, std::optional<std::string>> statsByType_;
    std::vector<std::pair<DWORD, DWORD>> statsRequests_;
    bool statsHeld_ = false;
    int statsWaiting_ = 0;

    bool fail(int code);
    DWORD nextHandle_ = 100;
    bool initialised_ = false;
    std::map<DWORD, audio::BASS_PLUGININFO> loadedAddons_;
};
