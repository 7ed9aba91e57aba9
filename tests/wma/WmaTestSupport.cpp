/*
 * Test helpers around a WMA encoder and server. SineSource makes 16-bit stereo PCM that stays
 * continuous across calls, even when a call ends mid-frame. Feeder pushes that PCM through a write
 * function from its own thread at a fixed pace. NoticeLog is the target of the connect/disconnect
 * callback and is guarded by a mutex because the callback may run on another thread. RawClient is
 * a blocking TCP client with deadline-bounded reads, used with the canned request builders, and
 * dataPayloads turns ffprobe hex dumps back into bytes for comparison with scriptCommand output.
 */
#include "WmaTestSupport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include "audio/wma/Utf16.h"

namespace wmatest {

void SineSource::fill(std::vector<std::uint8_t>& out, std::size_t bytes)
{
    std::size_t n = 0;
    // Bytes of a frame cut off by the previous call go out first, so the byte stream has no gap or
    // repeat; carry_ holds at most three bytes.
    while (n < bytes && !carry_.empty()) {
        out.push_back(carry_.front());
        carry_.erase(carry_.begin());
        ++n;
    }
    // Phase advance per sample frame; at 1000 Hz it is 2π·1000/44100 ≈ 0.1425 radians.
    const double step = 2 * M_PI * hz_ / 44100.0;
    while (n < bytes) {
        const auto v = static_cast<std::int16_t>(std::lround(std::sin(phase_) * amplitude_ * 32767));
        // Wrapping keeps the phase small, so precision does not drift over long runs.
        phase_ = std::fmod(phase_ + step, 2 * M_PI);
        // Left and right carry the same sample, low byte first.
        const std::uint8_t frame[4] = {std::uint8_t(v & 0xFF), std::uint8_t((v >> 8) & 0xFF),
                                       std::uint8_t(v & 0xFF), std::uint8_t((v >> 8) & 0xFF)};
        for (int i = 0; i < 4; ++i) {
            if (n < bytes) {
                out.push_back(frame[i]);
                ++n;
            } else {
                // Example: 28002 bytes is 7000 whole frames plus 2 bytes, so the last frame's
                // other 2 bytes wait here for the next call.
                carry_.push_back(frame[i]);
            }
        }
    }
}

// The encoder handle is captured by value and the system by reference, so wma must outlive the
// feeder.
Feeder::Feeder(audio::WmaSystem& wma, audio::HWMENCODE encoder, double hz, std::size_t block, int intervalMs,
               bool refusedWrites)
    : Feeder([&wma, encoder](const void* b, audio::DWORD n) { return wma.BASS_WMA_EncodeWrite(encoder, b, n); }, hz,
             block, intervalMs, refusedWrites)
{
}

Feeder::Feeder(WriteFn write, double hz, std::size_t block, int intervalMs, bool refusedWrites)
    : write_(std::move(write)), source_(hz), block_(block), intervalMs_(intervalMs),
      refusedWrites_(refusedWrites), started_(std::chrono::steady_clock::now())
{
    // The thread starts in the body, after every member is initialised, because run() reads them
    // at once.
    thread_ = std::thread([this] { run(); });
}

// Stopping in the destructor joins the thread before write_ and the counters go away.
Feeder::~Feeder() { stop(); }

void Feeder::stop()
{
    // run() checks the flag only between ticks, so stop waits for at most one write and one sleep.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

double Feeder::secondsRunning() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void Feeder::run()
{
    std::vector<std::uint8_t> buf;
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !stop_; ++tick) {
        // At ticks 5, 15, 25 and so on, a write with length 0xFFFFFFFF is tried; the counter grows
        // only when it is refused.
        if (refusedWrites_ && tick % 10 == 5) {
            std::uint8_t dummy[4] = {};
            if (!write_(dummy, 0xFFFFFFFFu)) ++refusedOk_;
        }
        buf.clear();
        source_.fill(buf, block_);
        if (!write_(buf.data(), static_cast<audio::DWORD>(buf.size()))) {
            // A write that fails after stop was requested ends the thread without counting as a
            // failure.
            if (!stop_) failed_ = true;
            return;
        }
        bytes_ += buf.size();
        next += std::chrono::milliseconds(intervalMs_);
        // Like a timer: the next tick is due an interval after this one was.
        const auto now = std::chrono::steady_clock::now();
        // When a tick ran late, the schedule restarts from now instead of firing back-to-back
        // ticks to catch up.
        if (next > now)
            std::this_thread::sleep_until(next);
        else
            next = now;
    }
}

// Static so it fits a C callback; user must point to the NoticeLog itself, and a null ip is stored
// as an empty string.
void NoticeLog::proc(audio::HWMENCODE, int connect, const char* ip, void* user)
{
    auto* log = static_cast<NoticeLog*>(user);
    std::lock_guard lock(log->mutex_);
    log->notices_.push_back({connect != 0, ip ? ip : ""});
    // Records the thread of the latest callback, so tests can check which thread delivers notices.
    log->thread_ = std::this_thread::get_id();
}

std::vector<Notice> NoticeLog::all() const
{
    std::lock_guard lock(mutex_);
    return notices_;
}

int NoticeLog::count(bool connect, const std::string& address) const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& x : notices_)
        if (x.connect == connect && (address.empty() || x.address == address)) ++n;
    return n;
}

std::size_t NoticeLog::size() const
{
    std::lock_guard lock(mutex_);
    return notices_.size();
}

std::thread::id NoticeLog::lastThread() const
{
    std::lock_guard lock(mutex_);
    return thread_;
}

RawClient::RawClient(const std::string& host, int port, int receiveBuffer)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric hosts and ports are accepted, so no name lookup happens; only the first result
    // is used.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return;
    fd_ = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is set before connect so it applies from the handshake on.
    if (fd_ >= 0 && receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // On any failure fd_ stays -1, which connected() reports.
    if (fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    freeaddrinfo(res);
}

RawClient::~RawClient() { close(); }

void RawClient::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string RawClient::localAddress() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool RawClient::send(const std::string& bytes)
{
    std::size_t at = 0;
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return instead of a
    // SIGPIPE.
    while (fd_ >= 0 && at < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

std::string RawClient::readFor(int timeoutMs)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[16384];
    while (fd_ >= 0 && !closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or interrupted poll just loops; the recomputed time left ends the loop at the
        // deadline.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream or an error marks the connection closed, and later reads return empty at
        // once.
        if (n <= 0) {
            closed_ = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Same as readFor: both stop at the deadline or at the peer's close, and closed() tells which.
std::string RawClient::readToEnd(int timeoutMs) { return readFor(timeoutMs); }

std::string playRequest(int port)
{
    // Host carries the given port; this request asks for the stream itself (xPlayStrm=1,
    // request-context=2), and Connection: Close has the server end the connection after its
    // response.
    return "GET / HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/7.10.0.3059\r\nHost: 127.0.0.1:" +
           std::to_string(port) +
           "\r\nPragma: no-cache,rate=1.000000,request-context=2\r\nPragma: xPlayStrm=1\r\n"
           "Pragma: xClientGUID={3300AD50-2C39-46c0-AE0A-132CB9B4A8C7}\r\nConnection: Close\r\n\r\n";
}

std::string describeRequest(int port)
{
    return "GET / HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/7.10.0.3059\r\nHost: 127.0.0.1:" +
           std::to_string(port) +
           "\r\nPragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,max-duration=0\r\n"
           "Pragma: xClientGUID={3300AD50-2C39-46c0-AE0A-132CB9B4A8C7}\r\nConnection: Close\r\n\r\n";
}

std::string utf16le(const std::string& utf8)
{
    // The false flag adds no terminating NUL; scriptCommand appends its own.
    return audio::wma::utf16leBytes(audio::wma::utf8ToUtf16(utf8), false);
}

std::vector<std::string> dataPayloads(const std::string& out)
{
    std::vector<std::string> packets;
    std::istringstream in(out);
    std::string line;
    static const std::regex hexLine(R"(^[0-9a-f]{8}: )");
    while (std::getline(in, line)) {
        // Lines before the first codec_type= line belong to no packet and are skipped.
        if (line.rfind("codec_type=", 0) == 0) packets.emplace_back();  // first field of each packet
        if (packets.empty() || !std::regex_search(line, hexLine)) continue;
        // Hex groups run from column 10 to the double blank before the text column; with no double
        // blank, find gives npos and substr takes the rest of the line.
        std::string hex = line.substr(10, line.find("  ", 10) - 10);
        std::string digits;
        for (char ch : hex)
            if (ch != ' ') digits.push_back(ch);
        // Digits pair up into bytes, so "0001 0203" gives 00 01 02 03; an odd last digit is
        // dropped.
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            packets.back().push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return packets;
}

std::string scriptCommand(const std::string& type, const std::string& text)
{
    // Each part ends with two zero bytes, a UTF-16 NUL; type "A" with text "B" gives 8 bytes.
    return utf16le(type) + std::string(2, '\0') + utf16le(text) + std::string(2, '\0');
}

}  // namespace wmatest
