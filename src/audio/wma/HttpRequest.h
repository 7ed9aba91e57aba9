// Reader of an HTTP request head as it arrives from an untrusted peer, and
// the server's reading of what the request asks for.
//
// The head is bounded (8 KiB including its blank line); bytes that cannot
// start a request line, control characters and malformed lines are refused
// as soon as they are seen, without waiting for more input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace audio::wma {

struct HttpRequest {
    std::string method;
    std::string target;   // as sent
    std::string path;     // target without query, and without scheme and host for an absolute URL
    int versionMajor = 0;
    int versionMinor = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

    // The first header of that name (case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
    // Every comma-separated token of every header of that name, trimmed.
    std::vector<std::string_view> tokens(std::string_view name) const;
};

class HttpRequestReader {
public:
    static constexpr std::size_t kMaxHead = 8192;

    enum class Status { Incomplete, Complete, Failed };

    // Takes the next bytes. Returns Complete once the head has ended (bytes
    // after it are not consumed: *consumed tells how many were), Failed once
    // the input cannot be a valid request head. After either, further calls
    // change nothing.
    Status feed(const char* data, std::size_t size, std::size_t* consumed = nullptr);

    Status status() const { return status_; }
    // The HTTP status to answer a failure with: 400, 431 or 505.
    int failure() const { return failure_; }
    const HttpRequest& request() const { return request_; }

private:
    Status fail(int code);
    void parse();

    std::string head_;
    std::size_t skipped_ = 0;  // empty lines before the request line
    bool methodSeen_ = false;
    bool requestLineSeen_ = false;
    Status status_ = Status::Incomplete;
    int failure_ = 0;
    HttpRequest request_;
};

// What the server does with a complete request.
struct RequestPlan {
    int status = 200;       // 200, or the error to answer (404, 405)
    bool headOnly = false;  // HEAD: the answer's head and nothing more
    bool framed = false;    // a Windows Media client: MMS-over-HTTP framing
    bool stream = false;    // receives the stream (counts as a client)
};

// GET or HEAD of "/" (any query; absolute form allowed). A request carrying
// a "User-Agent: NSPlayer/..." or a "Pragma: xClientGUID=..." is framed:
// with "Pragma: xPlayStrm=1" it plays, otherwise it only describes. Any
// other GET plays the raw ASF stream.
RequestPlan planFor(const HttpRequest& request);

// True for the characters of an HTTP token (method, header name).
bool isTokenChar(unsigned char c);

}  // namespace audio::wma
