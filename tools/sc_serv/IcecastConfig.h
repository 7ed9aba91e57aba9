// The Icecast configuration that the launcher keeps beside itself
// (SHOUTcast/icecast.xml): the defaults it writes when there is none, and the
// few settings it reads back to start, check and describe the server.
#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace scserv {

inline constexpr const char* kConfigFileName = "icecast.xml";
inline constexpr const char* kLauncherLogName = "sc_serv.log";

// The defaults match Orvane's own cast settings: server "127.0.0.1:8000",
// password "rosewood".
inline constexpr int kDefaultPort = 8000;
inline constexpr const char* kDefaultPassword = "rosewood";
inline constexpr const char* kDefaultAdminUser = "admin";
inline constexpr const char* kDefaultShoutcastMount = "/";
inline constexpr const char* kDefaultLogDir = "logs";

struct ListenSocket {
    int port = 0;
    QString bindAddress;     // empty: all addresses
    QString shoutcastMount;  // non-empty: SHOUTcast sources connect on port + 1
    bool shoutcastCompat = false;
};

struct IcecastSettings {
    QList<ListenSocket> sockets;
    QString hostname;
    QString sourcePassword;
    QString adminUser;
    QString adminPassword;
    QString logDir;  // relative paths are relative to the launcher's folder
    QString errorLog;
    QString accessLog;
    QString ownerUser;   // <changeowner>; empty when absent
    QString ownerGroup;

    // The first listen socket (the listen address shown and polled).
    int port() const { return sockets.isEmpty() ? 0 : sockets.first().port; }
    QString bindAddress() const { return sockets.isEmpty() ? QString() : sockets.first().bindAddress; }
    // The SHOUTcast-compatible mount, empty when none is configured.
    QString shoutcastMount() const;
    // Every TCP port Icecast will listen on, with its bind address.
    QList<ListenSocket> boundPorts() const;
};

struct Account {
    QString user;
    QString group;
};

// The account Icecast should run as when started by root: Debian's own
// icecast2 user with its group, else nobody.
std::optional<Account> defaultOwner();

struct DefaultConfig {
    int port = kDefaultPort;
    QString hostname;               // shown in Icecast's pages and play lists
    std::optional<Account> owner;   // <changeowner>, for a start as root
};

// The XML of a default configuration.
QByteArray defaultIcecastConfig(const DefaultConfig& options);

// Writes the default configuration to file unless a file is there already
// (an existing configuration is never touched), readable by its owner only
// (it holds the passwords). The default has port 8000, a
// changeowner section when running as root, and this machine's host name.
// False with *error when it cannot be written.
bool ensureIcecastConfig(const QString& file, QString* error);

// The configuration without its <changeowner> section, for an Icecast that
// the launcher already starts as that user (Icecast would only warn that it
// cannot change user). Empty when the XML cannot be read.
QByteArray withoutChangeOwner(const QByteArray& xml);

// The name of that copy, in the log folder (which belongs to that user).
inline constexpr const char* kRunningConfigName = "icecast-running.xml";

// The settings of a configuration file; nothing, with *error telling where
// and why, when it cannot be read or is not an Icecast configuration.
std::optional<IcecastSettings> readIcecastConfig(const QString& file, QString* error);

}  // namespace scserv
