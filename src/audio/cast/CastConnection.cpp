#include "CastConnection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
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

}  // namespace

CastConnection::CastConnection(const CastSettings& settings) : settings_(settings) {}

std::unique_ptr<CastConnection> CastConnection::connect(const CastSettings& settings, int timeoutMs, int& error)
{
    unsigned format;
    const std::string content = lowerCase(settings.content);
    if (content.empty() || content.find("mpeg") != std::string::npos || content.find("mp3") != std::string::npos)
        format = SHOUT_FORMAT_MP3;
    else if (content.find("ogg") != std::string::npos)
        format = SHOUT_FORMAT_OGG;
    else {
        error = BASS_ERROR_ILLPARAM;
        return nullptr;
    }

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
              shout_set_protocol(s, a.shoutcast() ? SHOUT_PROTOCOL_ICY : SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS &&
              shout_set_content_format(s, format, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS &&
              shout_set_public(s, settings.isPublic ? 1 : 0) == SHOUTERR_SUCCESS &&
              shout_set_agent(s, "Orvane/1.0 libshout") == SHOUTERR_SUCCESS &&
              shout_set_nonblocking(s, 1) == SHOUTERR_SUCCESS;
#ifdef SHOUT_TLS
    if (ok) ok = shout_set_tls(s, SHOUT_TLS_DISABLED) == SHOUTERR_SUCCESS;
#endif
    if (ok && !a.shoutcast()) ok = shout_set_mount(s, a.mount.c_str()) == SHOUTERR_SUCCESS;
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
        error = BASS_ERROR_ILLPARAM;
        return nullptr;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // About 4 s of the stream may wait in the kernel; more waits in libshout's
    // queue, where the encoder's output thread watches it.
    const int sendBuffer = int(std::max<DWORD>(settings.bitrate ? settings.bitrate : 128, 32) * 1000 / 8 * 4);
    // libshout writes on this thread while it logs in.
    ScopedSigpipeBlock noSigpipe;
    // The source connects to the listen port + 1 for the ICY protocol.
    const int sourcePort = a.shoutcast() ? a.port + 1 : a.port;
    int rc = shout_open(s);
    adoptServerSockets(a.host, sourcePort, 0);
    while (rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY || rc == SHOUTERR_UNCONNECTED) {
        if (std::chrono::steady_clock::now() >= deadline) break;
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
    switch (rc) {
    case SHOUTERR_NOLOGIN:
        error = BASS_ERROR_CAST_DENIED;
        break;
    case SHOUTERR_MALLOC:
        error = BASS_ERROR_MEM;
        break;
    default:
        error = BASS_ERROR_FILEOPEN;
        break;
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
}

bool CastConnection::send(const std::uint8_t* data, std::size_t length)
{
    int rc = shout_send(shout_, data, length);
    return rc == SHOUTERR_SUCCESS || rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY;
}

bool CastConnection::flush()
{
    if (shout_queuelen(shout_) <= 0) return true;
    int rc = shout_send(shout_, nullptr, 0);
    return rc == SHOUTERR_SUCCESS || rc == SHOUTERR_BUSY || rc == SHOUTERR_RETRY;
}

std::size_t CastConnection::queued()
{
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
