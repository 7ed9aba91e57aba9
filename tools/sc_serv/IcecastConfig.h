// The Icecast configuration that the launcher keeps beside itself
// (SHOUTcast/icecast.xml): the defaults it writes when there is none, and the
// few settings it reads back to start, check and describe the server.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "util/LocalServer.h"

namespace scserv {

inline constexpr const char* kConfigFileName = localserver::kConfigFileName;
inline constexpr const char* kLauncherLogName = "sc_serv.log";

// The default port matches Orvane's own cast settings, server
// "127.0.0.1:8000". The passwords are made at random for each configuration.
inline constexpr int kDefaultPort = localserver::kDefaultPort;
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
    QString relayPassword;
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
    // Each made at random when left empty.
    QString sourcePassword;
    QString relayPassword;
    QString adminPassword;
};

// The XML of a default configuration.
QByteArray defaultIcecastConfig(const DefaultConfig& options);

// Writes the default configuration to file unless a file is there already
// (an existing configuration is never overwritten), readable by its owner
// only (it holds the passwords). The default has port 8000, passwords of its
// own made at random, a changeowner section when running as root, and this
// machine's host name. False with *error when it cannot be written.
bool ensureIcecastConfig(const QString& file, QString* error);

// Replaces every password of the configuration that is still the cast's
// shipped default (source, relay, admin) by one made at random, leaving the
// rest of the file as it is. The names of the elements changed (empty when
// none was the default); false with *error when the file cannot be rewritten.
bool replaceShippedPasswords(const QString& file, QStringList* changed, QString* error);

// What Icecast reads: the configuration as the launcher runs it.
struct RunningOptions {
    // The first listen socket's port, when the cast named one (0: as written).
    int port = 0;
    // Started as the <changeowner> user already: that section is left out
    // (Icecast would only warn that it cannot change user).
    bool withoutChangeOwner = false;
    // Icecast's error and access logs on its standard error (the launcher
    // writes them into the log folder): Icecast's account then needs no
    // access to the home at all.
    bool logsToLauncher = false;
};
// Empty when the XML cannot be read.
QByteArray runningConfig(const QByteArray& xml, const RunningOptions& options);

// The settings of a configuration file; nothing, with *error telling where
// and why, when it cannot be read or is not an Icecast configuration.
std::optional<IcecastSettings> readIcecastConfig(const QString& file, QString* error);

}  // namespace scserv
