// Small HTTP GET requests with hard limits, on libcurl: for statistics and
// title updates. Every request ends within its time-out; a reply larger than
// the limit counts as a failure.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace audio {

struct HttpRequest {
    std::string url;
    std::string user;          // Basic authentication when not empty
    std::string password;
    std::string userAgent;
    long timeoutMs = 2000;     // the whole request
    std::size_t maxBytes = 1 << 20;
    const std::atomic<bool>* cancel = nullptr;  // set: the request ends early
};

struct HttpReply {
    long status = 0;  // 0 when no HTTP answer came
    std::string body;
};

// nullopt when no answer came at all (refused, timed out, too large).
std::optional<HttpReply> httpGet(const HttpRequest& request);

// Percent-encoding of a query value (UTF-8 bytes kept as they are, escaped).
std::string urlEncode(const std::string& value);

}  // namespace audio
