// A small SHOUTcast v1 (DNAS 1.x) stand-in: the source port (listen port
// + 1) takes a password line and answers "OK2" or "invalid password"; the
// listen port answers /admin.cgi with the viewxml document or a title update.
// It can be told to hang, to answer far too much, or to stop reading a source.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

class FakeShoutcast {
public:
    // Hang: admin requests get no answer; Huge: viewxml answers 3 MiB;
    // StallSource: a source that logs in is never read from again.
    enum class Mode { Normal, Hang, Huge, StallSource };

    explicit FakeShoutcast(std::string password);
    ~FakeShoutcast();

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void setMode(Mode m) { mode_ = m; }
    // The next 'count' title updates are answered "400 Bad Request", as
    // Icecast answers them while a mount it has just accepted is not ready.
    void refuseTitleUpdates(int count) { titlesToRefuse_ = count; }
    // The titles of the updates answered with success, in order.
    std::vector<std::string> acceptedTitles();

    // The viewxml document it serves.
    static std::string viewXml();

    struct Request {
        std::string target;  // e.g. "/admin.cgi?pass=..&mode=viewxml"
        std::string userAgent;
    };
    std::vector<Request> requests();
    // Source logins seen: the password lines sent.
    std::vector<std::string> logins();
    // Bytes of stream data received from sources that logged in.
    std::size_t streamBytes() const { return streamBytes_.load(); }

private:
    void run();
    void serveHttp(int fd);
    void serveSource(int fd);

    std::string password_;
    int port_ = 0;
    int httpFd_ = -1, sourceFd_ = -1, wakeFd_ = -1;
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<int> titlesToRefuse_{0};
    std::vector<std::string> acceptedTitles_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> streamBytes_{0};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::string> logins_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// Decodes %XX and '+' in a query value.
std::string percentDecode(const std::string& s);
// The value of a query parameter in a request target, decoded.
std::string queryParam(const std::string& target, const std::string& key);

}  // namespace enginetest
