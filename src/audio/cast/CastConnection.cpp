#include "CastConnection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <shout/shout.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "../streams/ThreadSignals.h"
#include "HttpGet.h"

namespace audio {

namespace {

// Header values may not carry line breaks (they would forge headers).
std::string oneLine(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

std::string lowerCase(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

const char* kBrowserAgent = "Orvane/1.0 (Mozilla compatible)";

// libshout opens its sockets without close-on-exec, so every process started
// later (the next encoder, a local server) would inherit the connection and
// keep it open after we close it: the server would hold the mount until its
// source time-out. The sockets to the server are found and marked.
//
// They also get a bounded send buffer (sendBuffer bytes, once connected):
// the kernel would otherwise grow it to megabytes, minutes of audio piling
// up unseen before a stalled server shows as a growing queue of ours.
void adoptServerSockets(const std::string& host, int port, int sendBuffer)
{
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == dfd) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        bool connected = true;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            // Not connected yet: a socket of ours in the making is marked too.
            if (errno != ENOTCONN) continue;
            connected = false;
        } else {
            // The server's address (when the host is one) and its port: other
            // connections of this process (a local server's clients) are
            // none of ours.
            bool same = false;
            if (peer.ss_family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&peer);
                same = ntohs(in->sin_port) == port && (!isV4 || in->sin_addr.s_addr == v4.s_addr) && !isV6;
            } else if (peer.ss_family == AF_INET6) {
                auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
                same = ntohs(in->sin6_port) == port &&
                       (!isV6 || std::memcmp(&in->sin6_addr, &v6, sizeof v6) == 0) && !isV4;
            }
            if (!same) continue;
        }
        if (!(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        if (connected && sendBuffer > 0) {
            int current = 0;
            socklen_t l = sizeof current;
            // The kernel reports twice what was set: only set it once.
            if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &l) == 0 && current != 2 * sendBuffer)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        }
    }
    ::closedir(d);
}

using Clock = std::chrono::steady_clock;

// The end of a login: its deadline, or earlier when the one who asked for
// it gives up (the encoder is stopped while the server keeps us waiting).
struct Until {
    Clock::time_point deadline;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(); }
    bool passed() const { return cancelled() || Clock::now() >= deadline; }
    // How long one wait may last: up to the deadline, in short slices so
    // that a cancellation is seen soon.
    int sliceMs() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? int(std::min<long long>(left, cancel ? 20 : 1000)) : 0;
    }
};

// Waits until fd is ready for 'events', the deadline passes or the login is
// cancelled.
bool waitReady(int fd, short events, const Until& until)
{
    for (;;) {
        if (until.cancelled()) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, until.sliceMs());
        if (rc > 0) return true;
        if (rc < 0 && errno == EINTR) continue;
        if (until.passed()) return false;
    }
}

// A non-blocking, close-on-exec TCP connection to host:port, made before
// the deadline (or the login's cancellation), or -1 with why in *reason
// ("host not found: x", "connection refused by x:1", "no answer from x:1").
int connectBy(const std::string& host, int port, const Until& until, std::string* reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string where = CastAddress{host, port, {}}.authority();
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
            *reason = "host not found: " + host;
        else
            *reason = "cannot look up " + host + ": " + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int cause = 0;
    bool timedOut = false;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            cause = errno;
            continue;
        }
        if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        if (errno != EINPROGRESS) {
            cause = errno;
        } else if (!waitReady(s, POLLOUT, until)) {
            timedOut = true;
        } else {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                fd = s;
                break;
            }
            cause = err;
        }
        ::close(s);
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        if (cause == ECONNREFUSED)
            *reason = "connection refused by " + where + " (nothing listens there)";
        else if (timedOut && cause == 0)
            *reason = "no answer from " + where;
        else if (cause == ENETUNREACH || cause == EHOSTUNREACH)
            *reason = "host " + host + " cannot be reached";
        else
            *reason = "no connection to " + where + ": " + std::strerror(cause ? cause : ETIMEDOUT);
    }
    return fd;
}

bool sendAllBy(int fd, const std::string& bytes, const Until& until)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, until)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The server's answer line (up to LF, at most 1 KiB), or nullopt when the
// connection ends (*ended set) or the deadline passes first. Reads no byte
// past the LF.
std::optional<std::string> readLineBy(int fd, const Until& until, bool* ended)
{
    *ended = false;
    std::string line;
    while (line.size() < 1024) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            line.push_back(c);
        } else if (n == 0) {
            *ended = true;
            return std::nullopt;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitReady(fd, POLLIN, until)) return std::nullopt;
        } else {
            *ended = true;
            return std::nullopt;
        }
    }
    return line;  // a line that long is no "OK"
}

// Text from a server or the user, for a message: control bytes shown as "?",
// at most 80 bytes.
std::string printable(const std::string& s)
{
    std::string out;
    for (char c : s.substr(0, 80)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return s.size() > 80 ? out + "..." : out;
}

// Whether an Icecast mount has a source now: a listener's request for it is
// answered "200" (and the stream would follow) rather than "404".
bool mountInUse(const CastAddress& a, const Until& deadline)
{
    std::string ignored;
    const int fd = connectBy(a.host, a.port, deadline, &ignored);
    if (fd < 0) return false;
    bool ended = false;
    std::optional<std::string> status;
    if (sendAllBy(fd, "GET " + a.mount + " HTTP/1.0\r\nUser-Agent: Orvane/1.0\r\n\r\n", deadline))
        status = readLineBy(fd, deadline, &ended);
    ::close(fd);
    // "HTTP/1.0 200 OK"
    return status && status->size() >= 12 && status->compare(8, 4, " 200") == 0;
}

// Reads and drops what the server has sent, so that closing the socket does
// not turn into a reset.
void drainInput(int fd)
{
    char buf[4096];
    for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
}

}  // namespace

CastConnection::CastConnection(const CastSettings& settings) : settings_(settings) {}

// The SHOUTcast source protocol on port + 1: the password on a line of its
// own, the server's "OK2" (anything else is a refusal), then the station's
// header lines, a blank line, and the stream. Done here rather than by
// libshout, whose login of this kind has no description line.
std::unique_ptr<CastConnection> CastConnection::connectIcy(const CastSettings& settings, bool ogg, int timeoutMs,
                                                           const std::atomic<bool>* cancel, int& error,
                                                           std::string& detail)
{
    const CastAddress& a = settings.address;
    const Until deadline{Clock::now() + std::chrono::milliseconds(timeoutMs), cancel};
    const std::string sourcePort = CastAddress{a.host, a.port + 1, {}}.authority();
    std::unique_ptr<CastConnection> c(new CastConnection(settings));
    c->icyFd_ = connectBy(a.host, a.port + 1, deadline, &detail);
    if (c->icyFd_ < 0) {
        std::fprintf(stderr, "orvane.audio: cast to %s failed: %s\n", a.authority().c_str(), detail.c_str());
        error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    if (!sendAllBy(c->icyFd_, oneLine(settings.password) + "\r\n", deadline)) {
        detail = "the connection to " + sourcePort + " broke off at the login";
        error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    bool ended = false;
    const auto answer = readLineBy(c->icyFd_, deadline, &ended);
    if (!answer || answer->rfind("OK", 0) != 0) {
        if (!answer && deadline.cancelled()) {
            error = BASS_ERROR_FILEOPEN;
            return nullptr;
        }
        std::fprintf(stderr, "orvane.audio: cast to %s refused: %s\n", a.authority().c_str(),
                     answer ? answer->c_str() : ended ? "(closed)" : "(no answer in time)");
        // An answer that is no "OK", or the connection closed on the
        // password, is a refusal; no answer within the time is no working
        // server.
        error = answer || ended ? BASS_ERROR_CAST_DENIED : BASS_ERROR_FILEOPEN;
        if (answer)
            detail = "password refused (the server said \"" + printable(*answer) + "\")";
        else if (ended)
            detail = "password refused (the server closed the connection)";
        else
            detail = "no answer from " + sourcePort + " to the login";
        return nullptr;
    }
    std::string head = std::string("content-type:") + (ogg ? "application/ogg" : "audio/mpeg") + "\r\n";
    auto line = [&](const char* key, const std::string& value) {
        const std::string v = oneLine(value);
        if (!v.empty()) head += std::string(key) + ":" + v + "\r\n";
    };
    line("icy-name", settings.name);
    line("icy-genre", settings.genre);
    line("icy-url", settings.url);
    line("icy-description", settings.description);
    line("icy-pub", settings.isPublic ? "1" : "0");
    if (settings.bitrate > 0) line("icy-br", std::to_string(settings.bitrate));
    head += "\r\n";
    if (!sendAllBy(c->icyFd_, head, deadline)) {
        detail = "the connection to " + sourcePort + " broke off at the login";
        error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    // About 4 s of the stream may wait in the kernel; more waits in our
    // queue, where the encoder's output thread watches it.
    const int sendBuffer = int(std::max<DWORD>(settings.bitrate ? settings.bitrate : 128, 32) * 1000 / 8 * 4);
    ::setsockopt(c->icyFd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    drainInput(c->icyFd_);
    c->titleThread_ = std::thread([raw = c.get()] { raw->titleLoop(); });
    error = 0;
    return c;
}

std::unique_ptr<CastConnection> CastConnection::connect(const CastSettings& settings, int timeoutMs, int& error,
                                                        std::string* detailOut, const std::atomic<bool>* cancel)
{
    std::string ignored;
    std::string& detail = detailOut ? *detailOut : ignored;
    detail.clear();
    unsigned format;
    const std::string content = lowerCase(settings.content);
    if (content.empty() || content.find("mpeg") != std::string::npos || content.find("mp3") != std::string::npos)
        format = SHOUT_FORMAT_MP3;
    else if (content.find("ogg") != std::string::npos)
        format = SHOUT_FORMAT_OGG;
    else {
        detail = "content type " + printable(settings.content) + " cannot be sent (MP3 or Ogg only)";
        error = BASS_ERROR_ILLPARAM;
        return nullptr;
    }

    if (settings.address.shoutcast())
        return connectIcy(settings, format == SHOUT_FORMAT_OGG, timeoutMs, cancel, error, detail);

    shout_init();
    std::unique_ptr<CastConnection> c(new CastConnection(settings));
    shout_t* s = shout_new();
    if (!s) {
        error = BASS_ERROR_MEM;
        return nullptr;
    }
    c->shout_ = s;
    const CastAddress& a = settings.address;
    bool ok = shout_set_host(s, a.host.c_str()) == SHOUTERR_SUCCESS &&
              shout_set_port(s, static_cast<unsigned short>(a.port)) == SHOUTERR_SUCCESS &&
              shout_set_password(s, settings.password.c_str()) == SHOUTERR_SUCCESS &&
              shout_set_protocol(s, SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS &&
              shout_set_content_format(s, format, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS &&
              shout_set_public(s, settings.isPublic ? 1 : 0) == SHOUTERR_SUCCESS &&
              shout_set_agent(s, "Orvane/1.0 libshout") == SHOUTERR_SUCCESS &&
              shout_set_nonblocking(s, 1) == SHOUTERR_SUCCESS;
#ifdef SHOUT_TLS
    if (ok) ok = shout_set_tls(s, SHOUT_TLS_DISABLED) == SHOUTERR_SUCCESS;
#endif
    if (ok) ok = shout_set_mount(s, a.mount.c_str()) == SHOUTERR_SUCCESS;
    auto meta = [&](const char* key, const std::string& value) {
        std::string v = oneLine(value);
        if (ok && !v.empty()) ok = shout_set_meta(s, key, v.c_str()) == SHOUTERR_SUCCESS;
    };
    meta(SHOUT_META_NAME, settings.name);
    meta(SHOUT_META_URL, settings.url);
    meta(SHOUT_META_GENRE, settings.genre);
    meta(SHOUT_META_DESCRIPTION, settings.description);
    if (ok && settings.bitrate > 0)
        ok = shout_set_audio_info(s, SHOUT_AI_BITRATE, std::to_string(settings.bitrate).c_str()) == SHOUTERR_SUCCESS;
    if (!ok) {
        std::fprintf(stderr, "orvane.audio: cast settings refused: %s\n", shout_get_error(s));
        detail = std::string("the station's details were refused: ") + shout_get_error(s);
        error = BASS_ERROR_ILLPARAM;
        return nullptr;
    }

    const Until deadline{Clock::now() + std::chrono::milliseconds(timeoutMs), cancel};
    // About 4 s of the stream may wait in the kernel; more waits in libshout's
    // queue, where the encoder's output thread watches it.
    const int sendBuffer = int(std::max<DWORD>(settings.bitrate ? settings.bitrate : 128, 32) * 1000 / 8 * 4);
    // libshout writes on this thread while it logs in.
    ScopedSigpipeBlock noSigpipe;
    const int sourcePort = a.port;
    int rc = shout_open(s);
    adoptServerSockets(a.host, sourcePort, 0);
    while (rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY || rc == SHOUTERR_UNCONNECTED) {
        if (deadline.passed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = shout_get_connected(s);
        adoptServerSockets(a.host, sourcePort, 0);
    }
    if (rc == SHOUTERR_SUCCESS || rc == SHOUTERR_CONNECTED) {
        adoptServerSockets(a.host, sourcePort, sendBuffer);
        c->titleThread_ = std::thread([raw = c.get()] { raw->titleLoop(); });
        error = 0;
        return c;
    }
    if (deadline.cancelled()) {
        error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    switch (rc) {
    case SHOUTERR_NOLOGIN:
        error = BASS_ERROR_CAST_DENIED;
        // Icecast turns a source away for a wrong password and for a mount
        // that another source holds; asking for the mount as a listener tells
        // the two apart.
        if (mountInUse(a, Until{std::max(deadline.deadline, Clock::now() + std::chrono::seconds(1)), cancel}))
            detail = "mount " + printable(a.mount) + " is in use by another source";
        else
            detail = "password refused";
        break;
    case SHOUTERR_MALLOC:
        error = BASS_ERROR_MEM;
        break;
    default: {
        error = BASS_ERROR_FILEOPEN;
        // libshout says only that it found no server: a connection of our
        // own says why.
        const int fd = connectBy(a.host, a.port,
                                 Until{std::max(deadline.deadline, Clock::now() + std::chrono::seconds(1)), cancel},
                                 &detail);
        if (fd >= 0) {
            ::close(fd);
            const bool timedOut = rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY || rc == SHOUTERR_UNCONNECTED;
            detail = timedOut ? "no answer from " + a.authority() + " to the login"
                              : "the server at " + a.authority() + " broke off the login: " + shout_get_error(s);
        }
        break;
    }
    }
    std::fprintf(stderr, "orvane.audio: cast to %s%s failed: %s (%d)\n", a.authority().c_str(), a.mount.c_str(),
                 shout_get_error(s), rc);
    return nullptr;
}

CastConnection::~CastConnection()
{
    closing_ = true;
    titleCv_.notify_all();
    if (titleThread_.joinable()) titleThread_.join();
    if (shout_) {
        ScopedSigpipeBlock noSigpipe;
        shout_close(shout_);
        shout_free(shout_);
    }
    if (icyFd_ >= 0) {
        drainInput(icyFd_);
        ::close(icyFd_);
    }
}

bool CastConnection::sendQueued()
{
    while (icyQueued_ < icyQueue_.size()) {
        const ssize_t n = ::send(icyFd_, icyQueue_.data() + icyQueued_, icyQueue_.size() - icyQueued_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            icyQueued_ += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (icyQueued_ == icyQueue_.size()) {
        icyQueue_.clear();
        icyQueued_ = 0;
    } else if (icyQueued_ > 65536 && icyQueued_ > icyQueue_.size() / 2) {
        icyQueue_.erase(0, icyQueued_);
        icyQueued_ = 0;
    }
    drainInput(icyFd_);
    return true;
}

bool CastConnection::send(const std::uint8_t* data, std::size_t length)
{
    if (icyFd_ >= 0) {
        icyQueue_.append(reinterpret_cast<const char*>(data), length);
        return sendQueued();
    }
    int rc = shout_send(shout_, data, length);
    return rc == SHOUTERR_SUCCESS || rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY;
}

bool CastConnection::flush()
{
    if (icyFd_ >= 0) return sendQueued();
    if (shout_queuelen(shout_) <= 0) return true;
    int rc = shout_send(shout_, nullptr, 0);
    return rc == SHOUTERR_SUCCESS || rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY;
}

std::size_t CastConnection::queued()
{
    if (icyFd_ >= 0) return icyQueue_.size() - icyQueued_;
    ssize_t n = shout_queuelen(shout_);
    return n > 0 ? std::size_t(n) : 0;
}

void CastConnection::setTitle(const std::string& title, const std::string& url)
{
    {
        std::lock_guard lock(titleMutex_);
        title_ = title;
        titleUrl_ = url;
        titlePending_ = true;
    }
    titleCv_.notify_all();
}

void CastConnection::titleLoop()
{
    prepareEngineThread("orvane-title");
    // A title the server refuses is sent again for a while: Icecast turns
    // updates away (400, "non-existent source") until the mount it has just
    // accepted is active, which is exactly when the first title goes out.
    // A newer title replaces one still being retried.
    std::string title, url;
    bool retrying = false;
    std::chrono::steady_clock::time_point giveUpAt{};
    for (;;) {
        {
            std::unique_lock lock(titleMutex_);
            if (retrying)
                titleCv_.wait_for(lock, kTitleRetryPause, [&] { return titlePending_ || closing_; });
            else
                titleCv_.wait(lock, [&] { return titlePending_ || closing_; });
            if (closing_) return;
            if (titlePending_) {
                title = title_;
                url = titleUrl_;
                titlePending_ = false;
                giveUpAt = std::chrono::steady_clock::now() + kTitleRetryFor;
            }
        }
        const CastAddress& a = settings_.address;
        HttpRequest req;
        req.timeoutMs = 3000;
        req.maxBytes = 64 * 1024;
        req.cancel = &closing_;
        std::string extra = url.empty() ? std::string() : "&url=" + urlEncode(url);
        if (a.shoutcast()) {
            // The SHOUTcast form, on the listen port (the title's bytes as they
            // are: this form has no charset; Icecast reads them in the
            // mount's own charset).
            req.url = "http://" + a.authority() + "/admin.cgi?mode=updinfo&pass=" + urlEncode(settings_.password) +
                      "&song=" + urlEncode(title) + extra;
            req.userAgent = kBrowserAgent;
        } else {
            req.url = "http://" + a.authority() + "/admin/metadata?mode=updinfo&charset=UTF-8&mount=" +
                      urlEncode(a.mount) + "&song=" + urlEncode(title) + extra;
            req.user = "source";
            req.password = settings_.password;
            req.userAgent = "Orvane/1.0";
        }
        auto reply = httpGet(req);
        if (reply && reply->status == 200) {
            ++titlesSent_;
            retrying = false;
        } else if (closing_) {
            return;
        } else if (std::chrono::steady_clock::now() < giveUpAt) {
            retrying = true;
        } else {
            retrying = false;
            std::fprintf(stderr, "orvane.audio: title update to %s refused (%ld)\n", a.authority().c_str(),
                         reply ? reply->status : 0L);
        }
    }
}

std::optional<std::string> CastConnection::stats(DWORD type, const char* pass, int& error)
{
    const CastAddress& a = settings_.address;
    const std::string password = pass ? std::string(pass) : settings_.password;
    HttpRequest req;
    req.timeoutMs = 2000;
    if (type == BASS_ENCODE_STATS_ICE) {
        req.url = "http://" + a.authority() + "/admin/listclients?mount=" +
                  urlEncode(a.shoutcast() ? std::string("/") : a.mount);
        req.user = "admin";
        req.password = password;
        req.userAgent = "Orvane/1.0";
    } else if (type == BASS_ENCODE_STATS_SHOUT) {
        req.url = "http://" + a.authority() + "/admin.cgi?pass=" + urlEncode(password) + "&mode=viewxml";
        req.userAgent = kBrowserAgent;
    } else {
        error = BASS_ERROR_ILLTYPE;
        return std::nullopt;
    }
    auto reply = httpGet(req);
    if (!reply) {
        error = BASS_ERROR_FILEOPEN;
        return std::nullopt;
    }
    if (reply->status != 200 || reply->body.empty()) {
        error = BASS_ERROR_NOTAVAIL;
        return std::nullopt;
    }
    error = 0;
    return reply->body;
}

}  // namespace audio
