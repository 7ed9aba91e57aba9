// Who holds a TCP port: for messages that say why a server could not listen.
#pragma once

#include <string>

namespace audio {

// The program listening on TCP port 'port' (IPv4 or IPv6), as
// "icecast2 (process 812)"; "" when no listener is found or its process is
// not visible to this user (another user's program shows only as in use).
std::string portListener(int port);

}  // namespace audio
