// One WMA network encoder: a WMA v2 encoder, a live ASF stream and the HTTP
// server that hands it to its clients.
//
// Threads. The caller's thread encodes what it writes and packs it into ASF
// packets; one server thread owns every socket and calls the client notice.
// The two meet in a queue of finished packets guarded by one mutex.
//
// Pacing. Callers may write faster than real time (the server broadcast
// feeds ~159 ms of audio per 100 ms tick). Finished packets wait in the
// queue until the broadcast clock reaches their send time, so listeners get
// the audio in real time and joiners get recent audio, not the future. A
// writer that runs more than kLeadMs ahead of that clock is held back inside
// write() until the clock catches up; the wait depends only on the clock,
// never on a client, so the memory held stays bounded and no audio is lost.
// If the writer falls behind (a gap in the feed), the clock restarts from
// the next packet instead of rushing the backlog out.
//
// Clients. A request head must arrive within kHeadTimeoutMs and fit in
// 8 KiB. A client receives the header, a burst of the last kBurstMs of
// packets, then live packets; one that leaves more than kDropAfterMs of
// audio unsent is dropped. At most maxClients receive the stream; more get
// 503. Connections that are not (yet) clients are capped at
// kMaxOtherConnections: a flood evicts the oldest of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../AudioLibrary.h"
#include "AsfWriter.h"
#include "WmaEncoder.h"

namespace audio::wma {

struct BroadcastConfig {
    HWMENCODE handle = 0;
    int bitrate = 128000;
    int port = 0;           // 0: the system chooses
    int maxClients = 10;
    bool scriptStream = true;
    // Stream time of the first sample, in ms. Tests start near the wrap of
    // ASF's 32-bit millisecond times.
    std::uint32_t startMs = 0;
};

class WmaBroadcast : public std::enable_shared_from_this<WmaBroadcast> {
public:
    static constexpr std::uint32_t kPrerollMs = 3100;
    static constexpr std::uint32_t kBurstMs = 2000;
    static constexpr std::uint32_t kLeadMs = 3000;
    static constexpr std::uint32_t kResyncMs = 300;
    static constexpr std::uint32_t kDropAfterMs = 5000;
    static constexpr int kHeadTimeoutMs = 10000;
    static constexpr int kLingerMs = 2000;
    static constexpr int kCloseGraceMs = 300;
    static constexpr std::size_t kMaxOtherConnections = 64;
    static constexpr std::size_t kMaxWriteBytes = std::size_t(64) << 20;
    static constexpr std::size_t kMaxHeaderTagUnits = 4096;
    static constexpr std::size_t kMaxHeaderTextBytes = 48 * 1024;
    static constexpr std::size_t kMaxCommandTypeUnits = 1024;
    static constexpr std::size_t kMaxCommandUnits = 10240;

    // Opens the encoder and the listening socket and starts serving. On
    // failure returns nullptr and sets *error to the library's code.
    // detail, when given, receives what the code does not say (the port in
    // use, and by which program).
    static std::shared_ptr<WmaBroadcast> open(const BroadcastConfig& config, int* error,
                                              std::string* detail = nullptr);
    ~WmaBroadcast();
    WmaBroadcast(const WmaBroadcast&) = delete;
    WmaBroadcast& operator=(const WmaBroadcast&) = delete;

    int port() const { return port_; }
    std::size_t packetSize() const { return packetSize_; }

    bool setTag(const char* tag, const char* text, DWORD form, int* error);
    void setNotify(CLIENTCONNECTPROC proc, void* user);
    DWORD clients() const { return static_cast<DWORD>(clients_.load()); }
    bool write(const void* buffer, DWORD length, int* error);
    // Ends the broadcast: framed clients get the end chunk, every connection
    // and the socket close. No notice arrives after it returns (when called
    // from inside a notice, none arrives after that notice returns).
    void close();

private:
    struct Wire;
    struct Conn;
    using Clock = std::chrono::steady_clock;
    using WireRef = std::shared_ptr<const Wire>;

    explicit WmaBroadcast(const BroadcastConfig& config);
    bool listen(int* error, std::string* detail);

    // caller side (writeMutex_ held)
    void pushReadyPackets();
    bool waitForRoom();
    void addCommand(std::u16string_view type, std::u16string_view text);

    // shared (mutex_ held)
    WireRef headerLocked();
    // The broadcast clock in stream ms (modulo 2^32, like ASF times), and
    // how far 'ms' is behind it (negative: ahead).
    std::uint32_t playheadMsLocked(Clock::time_point now) const;
    static std::int32_t behind(std::uint32_t playhead, std::uint32_t ms)
    {
        return static_cast<std::int32_t>(playhead - ms);
    }

    // server thread
    void run();
    void acceptAll(int listenFd, Clock::time_point now);
    void readFrom(Conn& c, Clock::time_point now);
    void handleRequest(Conn& c, Clock::time_point now);
    void answer(Conn& c, int status, Clock::time_point now);
    void startLinger(Conn& c, Clock::time_point now);
    void enqueue(Conn& c, const WireRef& wire, bool framed);
    bool flush(Conn& c);
    void dropIfBehind(Conn& c);
    void leave(Conn& c);
    void notify(const Conn& c, bool connect);
    void closeOut();

    const BroadcastConfig config_;
    std::unique_ptr<WmaEncoder> encoder_;
    std::size_t packetSize_ = 0;
    std::size_t wireBytesPerSecond_ = 0;
    std::size_t dropLimitBytes_ = 0;
    asf::Guid fileId_{};
    int port_ = 0;
    std::vector<int> listeners_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<std::thread::id> serverThreadId_{};
    std::mutex closeMutex_;

    // Writers: encoder, packetizer and the sample timeline.
    std::mutex writeMutex_;
    std::unique_ptr<asf::Packetizer> packetizer_;
    std::uint64_t startSamples_ = 0;
    std::uint32_t nextPacketNumber_ = 0;

    // Shared between writers and the server thread.
    mutable std::mutex mutex_;
    std::condition_variable roomCv_;
    bool closing_ = false;
    std::atomic<bool> closingFlag_{false};
    asf::HeaderInfo tags_;
    std::size_t headerTextBytes_ = 0;
    WireRef header_;  // set once frozen
    std::deque<WireRef> pending_;
    bool anchored_ = false;
    Clock::time_point anchor_{};  // when stream time 0 is due
    std::uint32_t pendingEndMs_ = 0;

    // Notice.
    std::recursive_mutex notifyMutex_;
    CLIENTCONNECTPROC proc_ = nullptr;
    void* user_ = nullptr;

    // Server thread only.
    std::vector<std::unique_ptr<Conn>> conns_;
    std::deque<WireRef> history_;
    std::atomic<int> clients_{0};
    Clock::time_point acceptPausedUntil_{};
};

// "a.b.c.d:port" or "[v6]:port" for a socket address.
std::string addressText(const void* sockaddr, unsigned length);

}  // namespace audio::wma
