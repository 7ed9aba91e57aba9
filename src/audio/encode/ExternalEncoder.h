// An external encoder: a command-line program that reads raw samples on its
// standard input and writes the encoded stream on its standard output, which
// goes to a cast connection when one is set.
//
// Threads: the playback clock writes the samples into the process's input
// itself while nothing waits in the queue and the pipe has room (the input is
// non-blocking); what the pipe does not take goes to a bounded queue that a
// writer thread feeds in. An output thread reads the process's output and
// error and sends the output to the cast. feed() never blocks, so neither a
// stuck process nor a stuck server can hold up the caller (the playback
// clock): what does not fit in the queue is dropped, with a warning notice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../AudioLibrary.h"
#include "../cast/CastConnection.h"
#include "ChildProcess.h"

namespace audio {

// Warning notice: the input queue was full and samples were dropped.
constexpr DWORD kNotifyQueueFull = 0x10001;

class ExternalEncoder {
public:
    using Notify = std::function<void(DWORD status)>;

    // Limits, in bytes of input (samples) and of output waiting for the server.
    static constexpr std::size_t kMaxInputBytes = 4 * 44100 * 4;  // 4 s of samples
    static constexpr auto kCastStallWarning = std::chrono::seconds(5);
    static constexpr auto kCastStallLimit = std::chrono::seconds(30);

    ExternalEncoder(DWORD flags, Notify notify);
    ~ExternalEncoder();
    ExternalEncoder(const ExternalEncoder&) = delete;
    ExternalEncoder& operator=(const ExternalEncoder&) = delete;

    // Starts the command line. 0, or BASS_ERROR_ILLPARAM (empty) /
    // BASS_ERROR_FILEOPEN (the program cannot be found or started).
    int start(const std::string& commandLine);

    // Queues samples (interleaved stereo s16, native order). Never blocks.
    // direct: the caller's thread has SIGPIPE blocked, so that the samples
    // may go straight into the process's input when nothing is queued before
    // them (no hand-over to the writer thread).
    void feed(const std::int16_t* samples, std::size_t frames, bool direct = false);

    // Running: started, not stopped, and neither the process nor the cast died.
    bool alive() const { return started_ && !dead_ && !stopping_; }
    // The notice the death raised (0 while alive).
    DWORD deathStatus() const { return deathStatus_.load(); }

    // Connects the output to a server (blocks up to timeoutMs). 0 or the
    // library's error code. May run on any thread: a stop() or a death
    // meanwhile cuts the wait short (BASS_ERROR_ENDED), and the connection is
    // then never set.
    int castInit(const CastSettings& settings, int timeoutMs, std::string* detail = nullptr);
    bool hasCast() const;
    int castSetTitle(const std::string& title, const std::string& url);
    std::optional<std::string> castStats(DWORD type, const char* pass, int& error);
    // Title requests the server has accepted (for tests).
    unsigned castTitlesSent() const;

    // Ends the process and reaps it, closes the cast. No notice comes after.
    void stop();

    pid_t pid() const { return child_.pid(); }
    std::uint64_t bytesDropped() const { return inputDropped_.load(); }

private:
    void writerLoop();
    std::vector<std::uint8_t> takeSpare();  // under queueMutex_
    void outputLoop();
    void handleOutput(const std::uint8_t* data, std::size_t n);
    void die(DWORD status);
    void wake();
    std::shared_ptr<CastConnection> cast() const;
    void dropCast();

    const DWORD flags_;
    Notify notify_;
    ChildProcess child_;
    int wakeFd_ = -1;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dead_{false};
    std::atomic<DWORD> deathStatus_{0};
    std::atomic<bool> castCancel_{false};  // set with stopping_ or dead_: a login in progress gives up

    // input queue
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;  // emptied chunks, kept for reuse
    std::size_t queuedBytes_ = 0;
    bool writerBusy_ = false;   // the writer thread is writing a chunk it took
    bool inputClosed_ = false;  // the process's input is closed (or about to be)
    bool overflowWarned_ = false;
    std::atomic<std::uint64_t> inputDropped_{0};

    // cast
    mutable std::mutex castMutex_;
    std::shared_ptr<CastConnection> cast_;
    std::size_t castQueueLimit_ = 0;
    // output thread only
    std::chrono::steady_clock::time_point lastProgress_{};
    std::size_t lastQueued_ = 0;
    bool stallWarned_ = false;

    std::string stderrTail_;  // output thread only
    std::thread writer_, output_;
};

}  // namespace audio
