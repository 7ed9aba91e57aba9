// Helpers for the WMA server's tests and benchmark: a feeder that writes a
// sine tone the way the server broadcast does, a record of client notices,
// and a raw TCP client for requests no player would send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wma/WmaSystem.h"

namespace wmatest {

// 44100 Hz stereo s16 little-endian sine, continuous across calls.
class SineSource {
public:
    explicit SineSource(double hz = 1000.0, double amplitude = 0.5) : hz_(hz), amplitude_(amplitude) {}
    void setFrequency(double hz) { hz_ = hz; }
    // Appends 'bytes' bytes (the phase carries over, even mid-sample).
    void fill(std::vector<std::uint8_t>& out, std::size_t bytes);

private:
    double hz_;
    double amplitude_;
    double phase_ = 0;
    std::vector<std::uint8_t> carry_;
};

// Writes a tone to an encoder from its own thread: 'block' bytes every
// 'intervalMs' (the server broadcast's 28002 bytes per 100 ms by default,
// which is faster than real time). Optionally puts a refused write (length
// -1, as after a failed read) before every tenth block.
class Feeder {
public:
    using WriteFn = std::function<bool(const void* buffer, audio::DWORD length)>;
    Feeder(audio::WmaSystem& wma, audio::HWMENCODE encoder, double hz = 1000.0, std::size_t block = 28002,
           int intervalMs = 100, bool refusedWrites = false);
    explicit Feeder(WriteFn write, double hz = 1000.0, std::size_t block = 28002, int intervalMs = 100,
                    bool refusedWrites = false);
    ~Feeder();
    void stop();
    double secondsWritten() const { return double(bytes_.load()) / (44100.0 * 4); }
    double secondsRunning() const;
    int refusedOk() const { return refusedOk_.load(); }  // refused writes that failed as they should
    bool failed() const { return failed_.load(); }

private:
    void run();
    WriteFn write_;
    SineSource source_;
    std::size_t block_;
    int intervalMs_;
    bool refusedWrites_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<int> refusedOk_{0};
    std::atomic<bool> failed_{false};
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

struct Notice {
    bool connect;
    std::string address;
};

// Collects client notices; pass &log as the user value and NoticeLog::proc.
class NoticeLog {
public:
    static void proc(audio::HWMENCODE, int connect, const char* ip, void* user);
    std::vector<Notice> all() const;
    int count(bool connect, const std::string& address = {}) const;
    std::size_t size() const;
    std::thread::id lastThread() const;

private:
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
    std::thread::id thread_;
};

// A plain TCP client with time-limited reads.
class RawClient {
public:
    // receiveBuffer > 0 sets a small receive buffer before connecting (a
    // client that "stops reading" then fills up quickly).
    RawClient(const std::string& host, int port, int receiveBuffer = 0);
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    // "a.b.c.d:port" / "[v6]:port" of our end, as the server sees it.
    std::string localAddress() const;
    bool send(const std::string& bytes);
    // Reads what arrives within timeoutMs (stops early at the peer's end).
    std::string readFor(int timeoutMs);
    // Reads until the peer closes or timeoutMs; closed() tells which.
    std::string readToEnd(int timeoutMs);
    bool closed() const { return closed_; }
    void close();

private:
    int fd_ = -1;
    bool closed_ = false;
};

// A framed play request as Windows Media players send it.
std::string playRequest(int port);
std::string describeRequest(int port);

// Little-endian UTF-16 bytes of UTF-8 text (for finding text in packets).
std::string utf16le(const std::string& utf8);

// The payloads of the packets that `ffprobe -show_packets -show_data -of
// default=nw=1` printed, as bytes, in order.
std::vector<std::string> dataPayloads(const std::string& ffprobeOutput);

// A script command as the data stream carries it: type and text, each
// UTF-16LE with its terminating NUL.
std::string scriptCommand(const std::string& type, const std::string& text);

}  // namespace wmatest
