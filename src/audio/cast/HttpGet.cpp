/*
 * Runs one blocking HTTP GET on a fresh libcurl easy handle and gathers the body into an
 * HttpReply, allowing plain http only, no redirects and no proxy, with one time-out used both for
 * connecting and for the whole transfer. onData caps the body at maxBytes, and onProgress polls
 * the cancel flag. When either of them stops the transfer, httpGet returns nullopt. urlEncode
 * stands apart and percent-encodes every byte outside the unreserved set.
 */
#include "HttpGet.h"

#include <curl/curl.h>

#include <mutex>

namespace audio {

namespace {

void initOnce()
{
    static std::once_flag once;
    // curl_global_init must run before any easy handle, and call_once makes concurrent first
    // callers wait until it has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    std::size_t max;
    bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The test runs before appending, so a body of exactly max bytes passes; with max 1048576,
    // 1048000 held and a 1000-byte chunk, the transfer stops.
    if (sink->body->size() + n > sink->max) {
        sink->tooLarge = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* cancel = static_cast<const std::atomic<bool>*>(user);
    // A nonzero return makes libcurl abort the transfer, so curl_easy_perform fails and httpGet
    // returns nullopt.
    return cancel && cancel->load() ? 1 : 0;
}

}  // namespace

std::string urlEncode(const std::string& value)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            // For example, a space (0x20) becomes "%20" and a UTF-8 lead byte 0xC3 becomes "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<HttpReply> httpGet(const HttpRequest& request)
{
    initOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    HttpReply reply;
    Sink sink{&reply.body, request.maxBytes};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps libcurl from using signals for its time-outs, which matters when requests run on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (request.cancel) {
        // libcurl calls no progress callback unless this is switched off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    }
    if (!request.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
    if (!request.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    // Read before cleanup, since the handle is gone afterwards; any HTTP status, including errors,
    // still counts as a reply.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || sink.tooLarge) return std::nullopt;
    return reply;
}

}  // namespace audio
