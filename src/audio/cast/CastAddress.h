// The server text of a cast: "host:port" is a SHOUTcast-style server (the
// source connects to port + 1 with the ICY protocol), "host:port/mount" an
// Icecast mount (HTTP source). An IPv6 host goes in brackets: "[::1]:8000";
// a leading "http://" is allowed.
#pragma once

#include <optional>
#include <string>

namespace audio {

struct CastAddress {
    std::string host;   // without brackets
    int port = 0;       // the listen port the user gave
    std::string mount;  // "/name" for Icecast; empty for SHOUTcast style
    bool shoutcast() const { return mount.empty(); }
    // "host:port" with brackets for IPv6, for URLs.
    std::string authority() const;
};

// nullopt for text that is none of the two forms.
std::optional<CastAddress> parseCastAddress(const std::string& text);

}  // namespace audio
