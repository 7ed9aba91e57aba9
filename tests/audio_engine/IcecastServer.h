// A real Icecast 2 (Debian's icecast2) for tests: started on a free loopback
// port with a generated configuration (one password for sources and the
// admin user, a SHOUTcast-compatible source port at port + 1 serving "/"),
// logs in a temporary folder, ended with the fixture. A new listener gets a
// burst of the last 64 KiB (about 4 s at 128 kbit/s), so one that connects
// just after the source starts hears it from the beginning. Mounts keep
// titles in UTF-8 (Icecast's default, Latin-1, turns other characters into
// character references, and reads a SHOUTcast-style source's titles as
// Latin-1).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/AudioFixtures.h"

namespace enginetest {

// A mount this server takes from another Icecast and serves as its own.
struct IcecastRelay {
    int masterPort = 0;
    std::string mount;       // on the master
    std::string localMount;  // here
};

class IcecastServer {
public:
    explicit IcecastServer(const std::string& password = "hackme", int sourceTimeoutSeconds = 5,
                           std::optional<IcecastRelay> relay = std::nullopt);
    ~IcecastServer();

    int port() const { return port_; }
    const std::string& password() const { return password_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // A listener's URL of a mount ("/" for the SHOUTcast-style source).
    std::string url(const std::string& mount) const;
    // /status-json.xsl, or nullopt when the server does not answer.
    std::optional<std::string> statusJson() const;
    // /admin/stats as the admin user gets it, or nullopt.
    std::optional<std::string> adminStats() const;
    // One value of a mount's source in the admin statistics (e.g.
    // "server_name", "genre", "total_bytes_read"), entities decoded, or
    // nullopt when the mount or the value is not there.
    std::optional<std::string> sourceStat(const std::string& mount, const std::string& name) const;
    // The current title of a mount as the admin statistics have it.
    std::optional<std::string> title(const std::string& mount) const;
    // Whether a source is connected on the mount.
    bool hasSource(const std::string& mount) const;
    // Ends the server (SIGTERM) and waits for it.
    void stop();
    // Starts it again after a stop, on the same port with the same settings
    // (throws when it does not come up).
    void start();
    std::string errorLog() const;

private:
    fixtures::TempDir dir_;
    std::string password_;
    int port_ = 0;
    std::string configFile_;
    std::unique_ptr<fixtures::Background> proc_;
};

}  // namespace enginetest
