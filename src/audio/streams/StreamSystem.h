// Streams, the playback clock, the external encoders and their cast
// connections. The operations mirror the library's under the same names; the
// Engine forwards to them.
//
// Threads of the engine:
//  * the playback clock: plays the streams started with BASS_ChannelPlay in
//    real time and hands their samples to the encoders set on them. It never
//    waits for an encoder or a server.
//  * the notice thread: calls the encoders' ENCODENOTIFYPROCs, one at a time.
//  * per encoder, a writer and an output thread (see ExternalEncoder), and
//    per cast a title thread (see CastConnection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../AudioLibrary.h"

namespace audio {

class PluginHost;
class ExternalEncoder;
struct StreamState;
struct EncoderState;

class StreamSystem {
public:
    explicit StreamSystem(PluginHost& plugins);
    ~StreamSystem();
    StreamSystem(const StreamSystem&) = delete;
    StreamSystem& operator=(const StreamSystem&) = delete;

    // Starts the playback clock and the notice thread (BASS_Init).
    bool start();
    // Frees every stream and encoder and stops the clock (BASS_Free). No
    // notice arrives after it returns.
    void shutdown();

    HSTREAM BASS_StreamCreateFile(bool mem, const void* file, QWORD offset, QWORD length, DWORD flags);
    bool BASS_StreamFree(HSTREAM handle);
    bool BASS_ChannelPlay(DWORD handle, bool restart);
    bool BASS_ChannelStop(DWORD handle);
    DWORD BASS_ChannelIsActive(DWORD handle);
    bool BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
    DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);
    bool setStreamGain(HSTREAM handle, float gain);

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

    // How long BASS_Encode_CastInit waits for the server.
    static constexpr int kCastConnectTimeoutMs = 5000;
    // The clock's period: samples go to the encoders in blocks of this
    // length, and a stream reports its end at most this late. Each wake-up
    // costs more than the work it does, so not shorter.
    static constexpr std::chrono::milliseconds kClockPeriod{100};
    // At most this much playing time lost between two tracks on one encoder
    // is made up when the next track starts (see BASS_ChannelPlay).
    static constexpr std::chrono::milliseconds kMaxCatchUp{1000};

private:
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<StreamState> findStream(DWORD handle);
    std::shared_ptr<EncoderState> findEncoder(DWORD handle);
    // Hands samples of a channel to the encoders set on it.
    void route(DWORD channel, const std::int16_t* samples, std::size_t frames);
    void clockLoop();
    void stopEncoder(const std::shared_ptr<EncoderState>& e);

    // notices
    void postNotice(DWORD encoder, DWORD status);
    void noticeLoop();
    void waitForNotice(DWORD encoder);

    PluginHost& plugins_;

    std::mutex mutex_;  // the registry and the routing of samples
    std::map<DWORD, std::shared_ptr<StreamState>> streams_;
    std::map<DWORD, std::shared_ptr<EncoderState>> encoders_;
    bool running_ = false;

    std::mutex startMutex_;  // start/shutdown
    std::thread clock_;
    std::condition_variable clockCv_;  // with mutex_: something started playing, or shutdown

    std::mutex noticeMutex_;
    std::condition_variable noticeCv_;
    std::deque<std::pair<DWORD, DWORD>> notices_;
    DWORD noticeInProgress_ = 0;
    bool noticesRunning_ = false;
    std::thread noticeThread_;
    std::thread::id noticeThreadId_;
};

}  // namespace audio
