/*
 * Listens on two loopback ports, an HTTP one and a source one at the next port, and one accept
 * thread hands each connection to a worker thread of its own. HTTP workers record each request's
 * target and User-Agent, then answer according to the mode, the "pass" value and the "mode" value;
 * source workers record the password line, answer it, and count the stream bytes after the header
 * block. The mode, the refusal count, the stop flag and the byte count are atomics; the recorded
 * lists share one mutex and the getters return copies. The destructor sets stop, wakes the accept
 * thread and joins every thread before closing the sockets.
 */
#include "FakeShoutcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/AudioFixtures.h"

namespace enginetest {

namespace {

// Returns -1 when binding or listening fails, so the constructor can try another port pair;
// SO_REUSEADDR lets a port still in TIME_WAIT be bound again.
int listenOn(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A small receive window, so that a source we stop reading finds the
    // connection full soon (accepted sockets inherit it).
    int small = 8192;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until 'end' is seen (or 16 KiB, or 3 s of silence).
std::string readUntil(int fd, const std::string& end)
{
    std::string got;
    char buf[1024];
    // Data is read in 1024-byte pieces, so the result can run past 'end'; serveSource keeps that
    // remainder as headers or stream.
    while (got.find(end) == std::string::npos && got.size() < 16384) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

void sendAll(int fd, const std::string& s)
{
    std::size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL makes a peer that has gone an error return instead of a SIGPIPE that would
        // end the test process; on any error the rest is dropped.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += std::size_t(n);
    }
}

}  // namespace

std::string percentDecode(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Each "%XX" is read as hexadecimal and the index skips both digits; for example "a%20b+c"
        // gives "a b c".
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string queryParam(const std::string& target, const std::string& key)
{
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t start = 0;
    // Walks the '&'-separated pairs and the first whose name equals key wins; a missing key or a
    // target without '?' gives an empty string. For "/admin.cgi?mode=updinfo&song=A%26B" and key
    // "song" the result is "A&B".
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(start, amp - start);
        auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return percentDecode(pair.substr(eq + 1));
        start = amp + 1;
    }
    return {};
}

std::string FakeShoutcast::viewXml()
{
    return "<?xml version=\"1.0\" standalone=\"yes\" ?>\n"
           "<SHOUTCASTSERVER><CURRENTLISTENERS>2</CURRENTLISTENERS><PEAKLISTENERS>2</PEAKLISTENERS>"
           "<MAXLISTENERS>32</MAXLISTENERS><REPORTEDLISTENERS>2</REPORTEDLISTENERS><AVERAGETIME>12</AVERAGETIME>"
           "<SERVERGENRE>Tests</SERVERGENRE><SERVERURL>http://example.org</SERVERURL>"
           "<SERVERTITLE>Test Radio</SERVERTITLE><SONGTITLE>Caf\xC3\xA9</SONGTITLE><SONGURL></SONGURL><IRC />"
           "<ICQ /><AIM /><WEBHITS>5</WEBHITS><STREAMHITS>3</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
           "<BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT><VERSION>1.9.8</VERSION>"
           "<WEBDATA><INDEX>1</INDEX></WEBDATA><LISTENERS>"
           "<LISTENER><HOSTNAME>192.0.2.5</HOSTNAME><USERAGENT>WinampMPEG/5.0</USERAGENT><UNDERRUNS>0</UNDERRUNS>"
           "<CONNECTTIME>41</CONNECTTIME><POINTER>0</POINTER><UID>12</UID></LISTENER>"
           "<LISTENER><HOSTNAME>192.0.2.9</HOSTNAME><USERAGENT>VLC</USERAGENT><UNDERRUNS>0</UNDERRUNS>"
           "<CONNECTTIME>7</CONNECTTIME><POINTER>0</POINTER><UID>13</UID></LISTENER>"
           "</LISTENERS><SONGHISTORY /></SHOUTCASTSERVER>\n";
}

FakeShoutcast::FakeShoutcast(std::string password) : password_(std::move(password))
{
    // Up to 20 tries to find a port whose next port is free too; if the source port cannot be
    // bound, the HTTP socket is closed so the loop tries a new pair.
    for (int attempt = 0; attempt < 20 && httpFd_ < 0; ++attempt) {
        port_ = fixtures::freePort(true);
        httpFd_ = listenOn(port_);
        sourceFd_ = httpFd_ >= 0 ? listenOn(port_ + 1) : -1;
        if (sourceFd_ < 0 && httpFd_ >= 0) {
            ::close(httpFd_);
            httpFd_ = -1;
        }
    }
    if (httpFd_ < 0) throw std::runtime_error("no ports for the SHOUTcast stand-in");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

FakeShoutcast::~FakeShoutcast()
{
    stop_ = true;
    std::uint64_t one = 1;
    // The eventfd write makes the accept thread's poll return at once instead of after its
    // one-second timeout.
    [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    // Workers are joined only after the accept thread has ended, so workers_ no longer grows while
    // it is walked.
    for (auto& t : workers_) t.join();
    ::close(httpFd_);
    ::close(sourceFd_);
    ::close(wakeFd_);
}

std::vector<FakeShoutcast::Request> FakeShoutcast::requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeShoutcast::logins()
{
    std::lock_guard lock(mutex_);
    return logins_;
}

void FakeShoutcast::run()
{
    while (!stop_) {
        pollfd fds[3] = {{httpFd_, POLLIN, 0}, {sourceFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Timeouts and failed polls just recheck stop_; the eventfd is never read, it only wakes
        // the loop for the final check.
        if (::poll(fds, 3, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (i == 0)
                workers_.emplace_back([this, fd] { serveHttp(fd); });
            else
                workers_.emplace_back([this, fd] { serveSource(fd); });
        }
    }
}

std::vector<std::string> FakeShoutcast::acceptedTitles()
{
    std::lock_guard lock(mutex_);
    return acceptedTitles_;
}

void FakeShoutcast::serveHttp(int fd)
{
    // Only the request head is parsed: the target between the first two spaces and the User-Agent
    // header up to its line end; a head without them leaves those fields empty.
    std::string head = readUntil(fd, "\r\n\r\n");
    Request r;
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto ua = head.find("User-Agent: ");
    if (ua != std::string::npos) r.userAgent = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
    }
    // The mode is read once, so each request is answered under a single mode even if setMode runs
    // meanwhile.
    const Mode mode = mode_;
    const bool admin = r.target.rfind("/admin.cgi", 0) == 0;
    const bool passOk = queryParam(r.target, "pass") == password_;
    // Hang reads and discards what the client sends, ending when the client closes or the server
    // stops.
    if (mode == Mode::Hang) {
        // Say nothing until the client gives up (or the test ends).
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char c;
                if (::recv(fd, &c, 1, 0) <= 0) break;
            }
        }
    } else if (!admin) {
        sendAll(fd, "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>Not found</html>");
    } else if (!passOk) {
        sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\ninvalid password");
    } else if (queryParam(r.target, "mode") == "viewxml") {
        std::string body = viewXml();
        // In Huge mode a viewxml request with the right password gets 3 << 20 bytes (3 MiB) of 'x'
        // instead of the document.
        if (mode == Mode::Huge) body = std::string(3 << 20, 'x');
        sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body);
    } else if (queryParam(r.target, "mode") == "updinfo" && titlesToRefuse_.fetch_sub(1) > 0) {
        sendAll(fd, "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>Not ready</html>");
    } else {
        if (queryParam(r.target, "mode") == "updinfo") {
            std::lock_guard lock(mutex_);
            acceptedTitles_.push_back(queryParam(r.target, "song"));
        }
        sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>Update successful</html>");
    }
    ::close(fd);
}

void FakeShoutcast::serveSource(int fd)
{
    // The password line (sources end their lines with LF or CR LF), then
    // header lines, a blank line, and the stream.
    std::string got = readUntil(fd, "\n");
    // The first line is the password; a trailing CR is removed so LF and CR LF endings give the
    // same password.
    auto end = got.find('\n');
    std::string pass = got.substr(0, end);
    if (!pass.empty() && pass.back() == '\r') pass.pop_back();
    {
        std::lock_guard lock(mutex_);
        logins_.push_back(pass);
    }
    if (pass != password_) {
        sendAll(fd, "invalid password\r\n");
        ::close(fd);
        return;
    }
    sendAll(fd, "OK2\r\nicy-caps:11\r\n\r\n");
    // Bytes already read past the password line belong to the headers or the stream, so they are
    // kept.
    std::string rest = end == std::string::npos ? std::string() : got.substr(end + 1);
    char buf[16384];
    bool headersDone = false;
    // Once a blank line is found, everything after it counts as stream; for example rest
    // "icy-br:128\r\n\r\nABC" adds 3 bytes.
    auto checkHeaders = [&] {
        for (const char* blank : {"\r\n\r\n", "\n\n"}) {
            auto h = rest.find(blank);
            if (h != std::string::npos) {
                headersDone = true;
                streamBytes_ += rest.size() - h - std::strlen(blank);
                return;
            }
        }
    };
    checkHeaders();
    // StallSource stops reading right after the handshake; with the 8 KiB receive buffer set in
    // listenOn, the source's sends soon fill the connection.
    if (mode_ == Mode::StallSource) {
        // Connected, and then deaf: the source's data piles up.
        while (!stop_) ::usleep(20000);
        ::close(fd);
        return;
    }
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc == 0) continue;
        if (rc < 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Until the blank line appears, data is appended to rest and searched again, since the
        // header block can arrive split across reads; after that only the count grows.
        if (!headersDone) {
            rest.append(buf, std::size_t(n));
            checkHeaders();
        } else {
            streamBytes_ += std::size_t(n);
        }
    }
    ::close(fd);
}

}  // namespace enginetest
