#include "ExternalEncoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../streams/ThreadSignals.h"

namespace audio {

namespace {

void put32(std::uint8_t* p, std::uint32_t v, bool big)
{
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v, bool big)
{
    p[big ? 1 : 0] = std::uint8_t(v);
    p[big ? 0 : 1] = std::uint8_t(v >> 8);
}

// A WAV header for a stream of unknown length (sizes at their maximum).
std::vector<std::uint8_t> waveHeader()
{
    const bool big = false;
    std::vector<std::uint8_t> h(44);
    std::memcpy(h.data(), "RIFF", 4);
    put32(&h[4], 0xFFFFFFFFu, big);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(&h[16], 16, big);
    put16(&h[20], 1, big);      // PCM
    put16(&h[22], 2, big);      // channels
    put32(&h[24], 44100, big);  // rate
    put32(&h[28], 44100 * 4, big);
    put16(&h[32], 4, big);      // block align
    put16(&h[34], 16, big);     // bits
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], 0xFFFFFFFFu - 36, big);
    return h;
}

// Writes all of data to the process's input (non-blocking): waits for room
// while the process is busy; false when the pipe is broken, or when waiting
// is pointless because the encoder died.
bool writeAll(int fd, const std::uint8_t* data, std::size_t n, const std::atomic<bool>& dead)
{
    while (n > 0) {
        ssize_t put = ::write(fd, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (dead) return false;
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 250);
                continue;
            }
            return false;
        }
        data += put;
        n -= std::size_t(put);
    }
    return true;
}

// As much of data as the process's input takes now, without waiting.
std::size_t writeNow(int fd, const std::uint8_t* data, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, data + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            break;  // full (or broken: the writer thread finds out and reports it)
        }
        done += std::size_t(put);
    }
    return done;
}

}  // namespace

ExternalEncoder::ExternalEncoder(DWORD flags, Notify notify) : flags_(flags), notify_(std::move(notify)) {}

ExternalEncoder::~ExternalEncoder()
{
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

int ExternalEncoder::start(const std::string& commandLine)
{
    std::vector<std::string> argv = splitCommandLine(commandLine);
    if (argv.empty()) return BASS_ERROR_ILLPARAM;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return BASS_ERROR_MEM;
    if (!child_.start(argv)) {
        std::fprintf(stderr, "orvane.audio: cannot start the encoder \"%s\"\n", commandLine.c_str());
        return BASS_ERROR_FILEOPEN;
    }
    ::fcntl(child_.stdinFd(), F_SETFL, ::fcntl(child_.stdinFd(), F_GETFL) | O_NONBLOCK);
    ::fcntl(child_.stdoutFd(), F_SETFL, ::fcntl(child_.stdoutFd(), F_GETFL) | O_NONBLOCK);
    ::fcntl(child_.stderrFd(), F_SETFL, ::fcntl(child_.stderrFd(), F_GETFL) | O_NONBLOCK);
    if (!(flags_ & BASS_ENCODE_NOHEAD)) {
        auto h = waveHeader();
        queuedBytes_ = h.size();
        queue_.push_back(std::move(h));
    }
    started_ = true;
    writer_ = std::thread([this] { writerLoop(); });
    output_ = std::thread([this] { outputLoop(); });
    return 0;
}

std::vector<std::uint8_t> ExternalEncoder::takeSpare()
{
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> v = std::move(spare_.back());
    spare_.pop_back();
    return v;
}

void ExternalEncoder::feed(const std::int16_t* samples, std::size_t frames, bool direct)
{
    if (!alive() || frames == 0) return;
    const std::size_t bytes = frames * 4;
    // WAV data is little-endian: the flag counts only without a header.
    const bool big = (flags_ & BASS_ENCODE_BIGEND) && (flags_ & BASS_ENCODE_NOHEAD);
    const bool swap = big != (std::endian::native == std::endian::big);
    bool warn = false, queued = false;
    {
        std::lock_guard lock(queueMutex_);
        std::vector<std::uint8_t> chunk;
        const auto* data = reinterpret_cast<const std::uint8_t*>(samples);
        if (swap) {
            chunk = takeSpare();
            chunk.resize(bytes);
            // The other byte order: each sample's two bytes trade places
            // (one rotate per sample, written straight into the chunk).
            const std::size_t count = frames * 2;
            std::uint8_t* out = chunk.data();
            for (std::size_t i = 0; i < count; ++i) {
                const auto v = __builtin_bswap16(static_cast<std::uint16_t>(samples[i]));
                std::memcpy(out + 2 * i, &v, 2);
            }
            data = chunk.data();
        }
        // Nothing waits before these samples: they go to the process at
        // once, as far as its input takes them; the rest is queued behind.
        std::size_t sent = 0;
        if (direct && queue_.empty() && !writerBusy_ && !inputClosed_ && !dead_)
            sent = writeNow(child_.stdinFd(), data, bytes);
        const std::size_t rest = bytes - sent;
        if (rest == 0) {
            if (swap && spare_.size() < 4) spare_.push_back(std::move(chunk));
        } else if (queuedBytes_ + rest > kMaxInputBytes) {
            // The process does not keep up (or is stuck): the newest samples
            // are dropped rather than the clock held up.
            inputDropped_ += rest;
            warn = !overflowWarned_;
            overflowWarned_ = true;
        } else {
            if (swap) {
                chunk.erase(chunk.begin(), chunk.begin() + std::ptrdiff_t(sent));
            } else {
                chunk = takeSpare();
                chunk.assign(data + sent, data + bytes);
            }
            queuedBytes_ += rest;
            queue_.push_back(std::move(chunk));
            queued = true;
            if (queuedBytes_ < kMaxInputBytes / 2) overflowWarned_ = false;
        }
        if (rest == 0 && queuedBytes_ < kMaxInputBytes / 2) overflowWarned_ = false;
    }
    if (warn) {
        std::fprintf(stderr, "orvane.audio: encoder input queue full, samples dropped\n");
        notify_(kNotifyQueueFull);
    } else if (queued) {
        queueCv_.notify_one();
    }
}

void ExternalEncoder::writerLoop()
{
    prepareEngineThread("orvane-enc-in");
    for (;;) {
        std::vector<std::uint8_t> chunk;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [&] { return !queue_.empty() || stopping_ || dead_; });
            // On stop, what is queued still goes out (stop() bounds the time).
            if (dead_ || queue_.empty()) break;
            chunk = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= chunk.size();
            writerBusy_ = true;
        }
        const bool ok = writeAll(child_.stdinFd(), chunk.data(), chunk.size(), dead_);
        {
            std::lock_guard lock(queueMutex_);
            writerBusy_ = false;
            chunk.clear();
            if (spare_.size() < 4) spare_.push_back(std::move(chunk));
        }
        if (!ok) {
            // The process closed its input or died: the pipe is broken.
            die(BASS_ENCODE_NOTIFY_ENCODER);
            break;
        }
    }
    // The end of input lets the process finish its last frames and exit.
    std::lock_guard lock(queueMutex_);
    inputClosed_ = true;
    child_.closeStdin();
}

void ExternalEncoder::outputLoop()
{
    prepareEngineThread("orvane-enc-out");
    std::vector<std::uint8_t> buf(65536);
    bool outOpen = true, errOpen = true;
    for (;;) {
        auto c = cast();
        const bool pending = c && c->queued() > 0;
        // The process's output closing is not its end (some programs put a
        // file of their own on it): the end is when it can be reaped.
        if (child_.tryReap()) {
            while (outOpen) {
                ssize_t got = ::read(child_.stdoutFd(), buf.data(), buf.size());
                if (got <= 0) break;
                handleOutput(buf.data(), std::size_t(got));
            }
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int iOut = -1, iErr = -1;
        fds[n++] = {wakeFd_, POLLIN, 0};
        if (outOpen) {
            iOut = int(n);
            fds[n++] = {child_.stdoutFd(), POLLIN, 0};
        }
        if (errOpen) {
            iErr = int(n);
            fds[n++] = {child_.stderrFd(), POLLIN, 0};
        }
        int rc = ::poll(fds, n, pending ? 20 : outOpen ? 1000 : 50);
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t v;
            [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
        }
        if (iErr >= 0 && fds[iErr].revents) {
            ssize_t got = ::read(child_.stderrFd(), buf.data(), buf.size());
            if (got > 0) {
                stderrTail_.append(reinterpret_cast<char*>(buf.data()), std::size_t(got));
                if (stderrTail_.size() > 4096) stderrTail_.erase(0, stderrTail_.size() - 2048);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                errOpen = false;
            }
        }
        if (iOut >= 0 && fds[iOut].revents) {
            // Read all there is, so that the process never waits on us.
            for (;;) {
                ssize_t got = ::read(child_.stdoutFd(), buf.data(), buf.size());
                if (got > 0) {
                    handleOutput(buf.data(), std::size_t(got));
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) outOpen = false;
                break;
            }
        }
        if (c && !dead_ && !stopping_) {
            if (!c->flush()) {
                die(BASS_ENCODE_NOTIFY_CAST);
            } else {
                // Watch the server take the data: a queue that does not shrink
                // is a stalled connection.
                auto now = std::chrono::steady_clock::now();
                std::size_t q = c->queued();
                if (q == 0 || q < lastQueued_) {
                    lastProgress_ = now;
                    stallWarned_ = false;
                }
                lastQueued_ = q;
                if (q > 0 && now - lastProgress_ > kCastStallLimit) {
                    std::fprintf(stderr, "orvane.audio: the server has taken nothing for %lld s, connection given up\n",
                                 static_cast<long long>(kCastStallLimit.count()));
                    die(BASS_ENCODE_NOTIFY_CAST);
                } else if (q > 0 && now - lastProgress_ > kCastStallWarning && !stallWarned_) {
                    stallWarned_ = true;
                    notify_(BASS_ENCODE_NOTIFY_CAST_TIMEOUT);
                }
            }
        }
    }
    if (stopping_ && !dead_) {
        // Stopped: the process's last output (its final frames, and what its
        // own output buffer held) goes out too, if the server takes it soon.
        if (auto c = cast()) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (c->queued() > 0 && std::chrono::steady_clock::now() < until && c->flush())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!stopping_ && !dead_) {
        // The process ended by itself.
        if (!stderrTail_.empty()) {
            auto start = stderrTail_.size() > 400 ? stderrTail_.size() - 400 : 0;
            std::fprintf(stderr, "orvane.audio: the encoder ended; its last words: %s\n",
                         stderrTail_.substr(start).c_str());
        }
        die(BASS_ENCODE_NOTIFY_ENCODER);
    }
    // Without the process there is nothing more to send: free the server's
    // mount at once instead of at its source time-out.
    if (dead_) dropCast();
}

void ExternalEncoder::handleOutput(const std::uint8_t* data, std::size_t n)
{
    auto c = cast();
    if (!c || dead_) return;  // no server: the output goes nowhere
    if (c->queued() + n > castQueueLimit_) {
        // The server does not take the data as fast as it comes: this block
        // is dropped; the stall watch above decides when to give up.
        return;
    }
    if (c->queued() == 0) lastProgress_ = std::chrono::steady_clock::now();
    if (!c->send(data, n)) die(BASS_ENCODE_NOTIFY_CAST);
}

void ExternalEncoder::die(DWORD status)
{
    if (stopping_) return;
    bool expected = false;
    if (!dead_.compare_exchange_strong(expected, true)) return;
    castCancel_ = true;
    deathStatus_ = status;
    queueCv_.notify_all();
    wake();
    if (status == BASS_ENCODE_NOTIFY_CAST) {
        std::fprintf(stderr, "orvane.audio: the server connection died\n");
        // Nothing more can go out: end the process too.
        child_.terminate(0);
    }
    notify_(status);
}

void ExternalEncoder::wake()
{
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
    }
}

std::shared_ptr<CastConnection> ExternalEncoder::cast() const
{
    std::lock_guard lock(castMutex_);
    return cast_;
}

bool ExternalEncoder::hasCast() const { return cast() != nullptr; }

void ExternalEncoder::dropCast()
{
    std::shared_ptr<CastConnection> old;
    {
        std::lock_guard lock(castMutex_);
        old.swap(cast_);
    }
    // The connection closes when the last user lets go of it.
}

int ExternalEncoder::castInit(const CastSettings& settings, int timeoutMs, std::string* detail)
{
    if (!alive()) return BASS_ERROR_ENDED;
    if (hasCast()) return BASS_ERROR_ALREADY;
    int error = 0;
    auto c = CastConnection::connect(settings, timeoutMs, error, detail, &castCancel_);
    const std::size_t kbps = settings.bitrate ? settings.bitrate : 128;
    {
        std::lock_guard lock(castMutex_);
        // Stopped or dead while the server was being reached: a connection
        // made all the same is closed at once, never left on a stopped encoder.
        if (!alive()) return BASS_ERROR_ENDED;
        if (!c) return error;
        if (cast_) return BASS_ERROR_ALREADY;
        // About 10 s of the stream may wait for the server; more is dropped.
        castQueueLimit_ = std::max<std::size_t>(kbps * 1000 / 8 * 10, 64 * 1024);
        cast_ = std::shared_ptr<CastConnection>(std::move(c));
    }
    wake();
    return 0;
}

int ExternalEncoder::castSetTitle(const std::string& title, const std::string& url)
{
    auto c = cast();
    if (!c || !alive()) return BASS_ERROR_NOTAVAIL;
    c->setTitle(title, url);
    return 0;
}

unsigned ExternalEncoder::castTitlesSent() const
{
    auto c = cast();
    return c ? c->titlesSent() : 0;
}

std::optional<std::string> ExternalEncoder::castStats(DWORD type, const char* pass, int& error)
{
    auto c = cast();
    if (!c || !alive()) {
        error = BASS_ERROR_NOTAVAIL;
        return std::nullopt;
    }
    return c->stats(type, pass, error);
}

void ExternalEncoder::stop()
{
    if (!started_) return;
    bool expected = false;
    if (!stopping_.compare_exchange_strong(expected, true)) return;
    castCancel_ = true;  // a login in progress on another thread gives up
    queueCv_.notify_all();
    wake();
    // The writer sends what is queued and closes the input; a process that
    // does not end by itself within a second is ended.
    child_.terminate(1000);
    if (writer_.joinable()) writer_.join();
    if (output_.joinable()) output_.join();
    dropCast();
    child_.closePipes();
}

}  // namespace audio
