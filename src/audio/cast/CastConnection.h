// A source connection to a SHOUTcast or Icecast server (libshout for
// Icecast's protocol, our own for SHOUTcast's), with title updates and
// statistics requests on libcurl.
//
// Threads: connect() runs on the caller's thread (any thread; another one
// may cancel it); send/flush/queued belong
// to one thread (the encoder's output thread) after that; setTitle and stats
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../AudioLibrary.h"
#include "CastAddress.h"

typedef struct shout shout_t;

namespace audio {

struct CastSettings {
    CastAddress address;
    std::string password;
    std::string content;  // MIME type, e.g. "audio/mpeg"
    std::string name, url, genre, description;
    DWORD bitrate = 0;    // kbit/s, 0 = not told
    bool isPublic = false;
};

class CastConnection {
public:
    // Connects and logs in, waiting at most timeoutMs. nullptr on failure
    // with 'error' set: BASS_ERROR_ILLPARAM (content type), BASS_ERROR_FILEOPEN
    // (no connection, or none within the time), BASS_ERROR_CAST_DENIED (the
    // server refused the source: password, mount in use), BASS_ERROR_MEM;
    // and 'detail', when given, says why in words ("password refused",
    // "host not found: x", "connection refused by x:8001 ...").
    // When *cancel turns true meanwhile, the attempt ends within about 20 ms
    // (BASS_ERROR_FILEOPEN); only a host name lookup is not cut short.
    static std::unique_ptr<CastConnection> connect(const CastSettings& settings, int timeoutMs, int& error,
                                                   std::string* detail = nullptr,
                                                   const std::atomic<bool>* cancel = nullptr);
    ~CastConnection();
    CastConnection(const CastConnection&) = delete;
    CastConnection& operator=(const CastConnection&) = delete;

    // Output thread only. False once the connection is lost.
    bool send(const std::uint8_t* data, std::size_t length);
    bool flush();
    std::size_t queued();

    // A title the server refuses is sent again every kTitleRetryPause for
    // kTitleRetryFor (a mount is not ready for titles the moment its source
    // has logged in).
    static constexpr std::chrono::milliseconds kTitleRetryPause{250};
    static constexpr std::chrono::milliseconds kTitleRetryFor{5000};

    // Sends the title (and URL) in the background; a newer title replaces
    // one not yet sent or still being retried. The latest always goes out.
    void setTitle(const std::string& title, const std::string& url);
    // True once a title request has been answered with success (for tests
    // and diagnostics); counts answered requests.
    unsigned titlesSent() const { return titlesSent_.load(); }

    // The statistics document (BASS_ENCODE_STATS_SHOUT or _ICE), or nullopt
    // with 'error' set. Blocks at most about 2 s.
    std::optional<std::string> stats(DWORD type, const char* pass, int& error);

    const CastSettings& settings() const { return settings_; }

private:
    explicit CastConnection(const CastSettings& settings);
    static std::unique_ptr<CastConnection> connectIcy(const CastSettings& settings, bool ogg, int timeoutMs,
                                                      const std::atomic<bool>* cancel, int& error,
                                                      std::string& detail);
    bool sendQueued();
    void titleLoop();

    CastSettings settings_;
    shout_t* shout_ = nullptr;     // Icecast sources ("host:port/mount")
    int icyFd_ = -1;                // SHOUTcast-style sources ("host:port")
    std::string icyQueue_;          // bytes the socket has not taken yet,
    std::size_t icyQueued_ = 0;     // from this offset on

    std::mutex titleMutex_;
    std::condition_variable titleCv_;
    bool titlePending_ = false;
    std::string title_, titleUrl_;
    std::atomic<bool> closing_{false};
    std::atomic<unsigned> titlesSent_{0};
    std::thread titleThread_;
};

}  // namespace audio
