#include "CastAddress.h"

#include <cctype>

namespace audio {

std::string CastAddress::authority() const
{
    // A colon in the host marks IPv6, e.g. host ::1 with port 8000 gives [::1]:8000.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<CastAddress> parseCastAddress(const std::string& textIn)
{
    // Blanks around the text are a typing slip, not part of the address.
    std::size_t b = 0, e = textIn.size();
    while (b < e && std::isspace(static_cast<unsigned char>(textIn[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(textIn[e - 1]))) --e;
    std::string text = textIn.substr(b, e - b);
    // A URL's scheme, as users copy addresses from web pages.
    if (text.size() > 7 && (text.compare(0, 7, "http://") == 0 || text.compare(0, 7, "HTTP://") == 0)) text.erase(0, 7);
    if (text.empty()) return std::nullopt;

    CastAddress a;
    std::size_t pos = 0;
    if (text[0] == '[') {
        std::size_t close = text.find(']');
        // An unclosed bracket or empty brackets, as in []:8000, are refused.
        if (close == std::string::npos || close == 1) return std::nullopt;
        a.host = text.substr(1, close - 1);
        pos = close + 1;
    } else {
        std::size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0) return std::nullopt;
        a.host = text.substr(0, colon);
        pos = colon;
    }
    for (char c : a.host)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '@' || c == '?' || c == '#')
            return std::nullopt;
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    std::size_t digitsStart = pos;
    long port = 0;
    // The check after each digit stops an over-long port at its first value above 65535, before
    // any overflow; e.g. host:8000/live yields port 8000 and mount /live.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        port = port * 10 + (text[pos] - '0');
        if (port > 65535) return std::nullopt;
        ++pos;
    }
    // No digits, or port 0, is refused.
    if (pos == digitsStart || port < 1) return std::nullopt;
    a.port = int(port);
    if (pos < text.size()) {
        if (text[pos] != '/') return std::nullopt;
        a.mount = text.substr(pos);
        for (char c : a.mount)
            if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '?' || c == '#') return std::nullopt;
    }
    // The ICY source port is the listen port + 1.
    if (a.shoutcast() && a.port >= 65535) return std::nullopt;
    return a;
}

}  // namespace audio
