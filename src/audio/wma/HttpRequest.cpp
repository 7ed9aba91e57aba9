/*
 * Reads an HTTP request head one byte at a time as it arrives, refusing bad input early, then
 * splits the finished head into a request line and headers, and finally turns a parsed request
 * into a serving plan. feed checks each byte, appends it to head_ and tracks whether the method
 * and the end of the request line have been seen. When feed meets the blank line it calls parse,
 * which either fills request_ and sets Complete or calls fail. Both outcomes free head_'s buffer,
 * and once status_ has left Incomplete, later feeds return it unchanged. planFor reads only the
 * finished HttpRequest, using header and tokens for case-insensitive lookups.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cstring>

namespace audio::wma {

namespace {

// Folds case for ASCII only: just A–Z are lowered, so bytes of 0x80 and above must match exactly.
// Strings of different lengths fail before any byte is compared.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Strips only spaces and tabs; parse has already removed the CR before each LF.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Bytes allowed anywhere in a head: printable ASCII and 8-bit text, tab,
// CR and LF. Other control characters (NUL included) mark garbage.
bool allowedInHead(unsigned char c) { return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\r' || c == '\n'); }

// The longest method accepted, enforced while bytes arrive in feed and again in parse.
constexpr std::size_t kMaxMethod = 32;

}  // namespace

bool isTokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 maps ASCII upper case onto lower case, so one range test covers both: 'G'
    // (0x47) | 0x20 is 'g' (0x67). Neighbours such as '@' and '[' fold to bytes outside a–z.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // The c != 0 test is needed because strchr also finds the string's terminating NUL, so it
    // would accept byte 0.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Scans in arrival order, so with duplicate names the earliest one wins. The pointer refers into
// headers and lasts only as long as this request.
const std::string* HttpRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return &v;
    return nullptr;
}

std::vector<std::string_view> HttpRequest::tokens(std::string_view name) const
{
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers) {
        if (!equalsIgnoreCase(n, name)) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            // With no comma, substr takes the rest. Empty tokens from ",," or a trailing comma are
            // dropped.
            std::string_view t = trim(rest.substr(0, comma));
            if (!t.empty()) out.push_back(t);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// Records the HTTP status to answer with and frees the partial head. It returns Failed so that
// callers can return its result directly.
HttpRequestReader::Status HttpRequestReader::fail(int code)
{
    status_ = Status::Failed;
    failure_ = code;
    head_.clear();
    head_.shrink_to_fit();
    return status_;
}

// Each byte is counted in taken before any return. On failure, *consumed therefore includes the
// offending byte; on completion it stops just after the final LF, leaving later bytes to the
// caller.
HttpRequestReader::Status HttpRequestReader::feed(const char* data, std::size_t size, std::size_t* consumed)
{
    std::size_t taken = 0;
    auto finish = [&](Status s) {
        if (consumed) *consumed = taken;
        return s;
    };
    // A finished reader takes nothing, so *consumed is 0.
    if (status_ != Status::Incomplete) return finish(status_);
    while (taken < size) {
        const auto c = static_cast<unsigned char>(data[taken]);
        if (!allowedInHead(c)) {
            ++taken;
            return finish(fail(400));
        }
        // Skipped leading blank lines count toward kMaxHead as well, so an endless run of CR/LF
        // before the request line still ends with 431 after 8192 bytes.
        if (head_.size() + skipped_ >= kMaxHead) return finish(fail(431));
        ++taken;
        if (!requestLineSeen_) {
            // Empty lines before the request line are tolerated (as HTTP
            // servers do); then it must start "METHOD SP" with a token
            // method of sane length, so garbage is refused at once.
            if (head_.empty() && (c == '\r' || c == '\n')) {
                // Leading CR/LF bytes are not stored, so parse's first line is the request line.
                ++skipped_;
                continue;
            }
            // The first LF after stored content ends the request line. Method checks run only
            // until the first space.
            if (c == '\n') {
                requestLineSeen_ = true;
            } else if (!methodSeen_) {
                if (c == ' ') {
                    // A space before any method byte means there is no method.
                    if (head_.empty()) return finish(fail(400));
                    methodSeen_ = true;
                } else if (!isTokenChar(c) || head_.size() >= kMaxMethod) {
                    return finish(fail(400));
                }
            }
        }
        head_.push_back(static_cast<char>(c));
        // End of head: an empty line (CR LF CR LF, or bare LF LF).
        if (c == '\n' && requestLineSeen_) {
            // Ends are detected only after the request line, so LF LF within leading blank lines
            // never counts.
            const std::size_t n = head_.size();
            // Bare LF LF. It also matches a CR LF line followed by a bare LF.
            const bool endLfLf = n >= 2 && head_[n - 2] == '\n';
            // The CR LF CR LF ending: the byte before the final CR must be the previous line's LF.
            const bool endCrlf = n >= 3 && head_[n - 2] == '\r' && head_[n - 3] == '\n';
            if (endLfLf || endCrlf) {
                // parse sets status_ to Complete or Failed; either one stops feeding.
                parse();
                return finish(status_);
            }
        }
    }
    return finish(status_);
}

// Validates and splits the head that feed collected. It fills request_ field by field, so on
// failure request_ may be partly set while status_ says Failed.
void HttpRequestReader::parse()
{
    // Split into lines, dropping CR before LF.
    std::vector<std::string_view> lines;
    std::string_view rest = head_;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The trailing empty lines of the terminator have already been dropped; nothing left means
    // there was no request line.
    if (lines.empty()) {
        fail(400);
        return;
    }

    // Request line: method SP target SP HTTP/x.y (runs of blanks tolerated).
    std::string_view line = lines[0];
    std::vector<std::string_view> parts;
    while (!line.empty()) {
        std::size_t sp = line.find_first_of(" \t");
        // A blank at position 0 yields no part, so runs of blanks collapse: "GET  /  HTTP/1.1"
        // still gives three parts.
        if (sp != 0) parts.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    // Exactly three parts: an old-style "GET /" or a target containing a space is refused.
    if (parts.size() != 3) {
        fail(400);
        return;
    }
    const std::string_view method = parts[0], target = parts[1], version = parts[2];
    if (method.empty() || method.size() > kMaxMethod ||
        !std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        fail(400);
        return;
    }
    // The version must be exactly "HTTP/d.d": "HTTP/1.1" gives major 1 and minor 1, while
    // "HTTP/1.10" fails on its length.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9') {
        fail(400);
        return;
    }
    // The target must be visible ASCII; spaces, control characters and 8-bit bytes are refused.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            fail(400);
            return;
        }
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.versionMajor = version[5] - '0';
    request_.versionMinor = version[7] - '0';
    // A well-formed version other than 1.x, such as HTTP/2.0, gets 505 instead of 400.
    if (request_.versionMajor != 1) {
        fail(505);
        return;
    }

    // The path: origin form "/p?q", or absolute form "scheme://host/p?q".
    std::string_view path = target;
    if (!path.empty() && path[0] != '/') {
        std::size_t scheme = path.find("://");
        // A "://" at position 0 has no scheme, so it counts as no URL.
        if (scheme == std::string_view::npos || scheme == 0) {
            path = {};
        } else {
            std::size_t slash = path.find('/', scheme + 3);
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
    }
    // Query and fragment are cut off, so "/?x=1" serves "/".
    path = path.substr(0, path.find_first_of("?#"));
    request_.path = std::string(path);

    // Header lines: name ":" value; a line starting with a blank continues
    // the previous value.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        // A header line with nothing on it is refused.
        if (l.empty()) {
            fail(400);
            return;
        }
        // A folded line is joined to the previous value with one space: "X: a" followed by "  b"
        // gives "a b".
        if (l[0] == ' ' || l[0] == '\t') {
            // A continuation with no header before it is refused.
            if (request_.headers.empty()) {
                fail(400);
                return;
            }
            auto& value = request_.headers.back().second;
            std::string_view more = trim(l);
            if (!more.empty()) {
                if (!value.empty()) value.push_back(' ');
                value.append(more);
            }
            continue;
        }
        std::size_t colon = l.find(':');
        // colon == 0 would mean an empty header name.
        if (colon == std::string_view::npos || colon == 0) {
            fail(400);
            return;
        }
        std::string_view name = l.substr(0, colon);
        // A blank before the colon, as in "Host : x", is not a token character, so such a line is
        // refused.
        if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
            fail(400);
            return;
        }
        // The value is trimmed and may be empty.
        request_.headers.emplace_back(std::string(name), std::string(trim(l.substr(colon + 1))));
    }
    // head_ is freed only now because the views in lines point into it.
    status_ = Status::Complete;
    head_.clear();
    head_.shrink_to_fit();
}

// The method is checked before the path, so "POST /x" gets 405, not 404. The comparison is
// case-sensitive, so "get" is refused.
RequestPlan planFor(const HttpRequest& r)
{
    RequestPlan plan;
    const bool get = r.method == "GET";
    const bool head = r.method == "HEAD";
    if (!get && !head) {
        plan.status = 405;
        return plan;
    }
    if (r.path != "/") {
        plan.status = 404;
        return plan;
    }
    plan.headOnly = head;
    const std::string* agent = r.header("User-Agent");
    bool framed = agent && startsWithIgnoreCase(*agent, "NSPlayer");
    bool play = false;
    for (std::string_view t : r.tokens("Pragma")) {
        if (startsWithIgnoreCase(t, "xClientGUID")) framed = true;
        if (startsWithIgnoreCase(t, "xPlayStrm=1")) play = true;
    }
    plan.framed = framed;
    // An unframed GET or HEAD always has stream set, and HEAD is told apart by headOnly.
    // "User-Agent: NSPlayer/12" without xPlayStrm=1 is framed with stream false, so it only gets
    // the header description.
    plan.stream = framed ? play : true;
    return plan;
}

}  // namespace audio::wma
