// What the program and its local server launcher (SHOUTcast/sc_serv) share
// about the local server of one program home: whether a cast address names
// this machine, the passwords and port kept in the home's configuration, the
// record of the launcher that runs for the home, and who holds a port.
// Qt Core and the kernel's /proc only: no widgets, no network traffic, no
// name lookups (an address is judged as written).
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>
#include <sys/types.h>

namespace localserver {

inline constexpr int kDefaultPort = 8000;
// The cast's password as shipped in its default settings; the local server
// never keeps it (anyone could read it in the sources).
inline constexpr const char* kShippedPassword = "rosewood";
inline constexpr const char* kConfigFileName = "icecast.xml";
// The record of the running launcher, beside the configuration.
inline constexpr const char* kRecordFileName = "sc_serv.pid";

// ------------------------------------------------------------ addresses

// A cast server text: "host:port", "host:port/mount", with or without
// "http://", an IPv6 host in brackets ("[::1]:8000").
struct Address {
    QString host;
    int port = 0;
    bool mount = false;  // a mount after the port (an Icecast source)
};

// Nothing when the text names no host and port 1..65535.
std::optional<Address> parseAddress(const QString& text);

// Whether host is this machine: a loopback name or address, the machine's
// host name, or an address of one of its network interfaces. Names are not
// looked up: a name of this machine known to a DNS server only is not taken
// as this machine.
bool isThisMachine(const QString& host);

// The port of the local server the cast text points at: this machine, a
// valid port. Nothing for another machine or an unusable text.
std::optional<int> localServerPort(const QString& text);

// ------------------------------------------------------------ passwords

// 20 letters and digits from the system's random source.
QString randomPassword();

// What the cast and the statistics polls need of the home's configuration
// (serverFolder/icecast.xml).
struct Access {
    int port = 0;  // the first listen socket's port
    QString sourcePassword;
    QString adminUser;
    QString adminPassword;
};
std::optional<Access> readAccess(const QString& serverFolder);

// ------------------------------------------------------------ the record

// Written by the launcher while its Icecast runs, removed when it ends.
struct Record {
    pid_t launcher = 0;
    quint64 launcherStart = 0;  // start times tell a process from a later one with its id
    pid_t owner = 0;            // the program whose life the launcher follows; 0: started by hand
    quint64 ownerStart = 0;
    pid_t icecast = 0;
    int port = 0;
    QString config;  // the configuration file in the home
};

QString recordPath(const QString& serverFolder);
// Written whole or not at all, readable by its owner only.
bool writeRecord(const QString& path, const Record& record);
std::optional<Record> readRecord(const QString& path);
// Removes the record when it still names this launcher.
void removeRecord(const QString& path, pid_t launcher);

// The start time of a process (clock ticks after boot), 0 when it is gone.
quint64 processStartTime(pid_t pid);
// Whether pid is still the process that started at start.
bool isRunning(pid_t pid, quint64 start);

// The record of the home's launcher while that launcher runs; nothing when
// none runs (a record left by a launcher that was killed is ignored).
std::optional<Record> runningServer(const QString& serverFolder);

// Whether the recorded launcher follows a program that has ended: a server
// left behind by an earlier run of the home.
bool isLeftOver(const Record& record);

// ------------------------------------------------------------ ports

struct PortHolder {
    pid_t pid = 0;
    QString name;  // the name it was started under ("icecast2")
    QString user;
    bool guessed = false;  // its sockets are out of sight: a running Icecast of another user
    // When it is Icecast run by a local server launcher (of any user's
    // Orvane): that launcher.
    pid_t launcher = 0;
    QString launcherUser;
};

// Who listens on TCP port now, as far as /proc shows it (another user's
// sockets are visible to root only; otherwise a running Icecast of another
// user is named as the likely holder).
std::optional<PortHolder> findPortHolder(int port);

// "icecast2 (process 812, user icecast2)"
QString describe(const PortHolder& holder);

// Whether process pid listens on TCP port (it must be ours, or we root, to
// see its sockets).
bool listensOn(pid_t pid, int port);

// Whether the server on port is the home's own: the home's launcher runs,
// records that port, and its Icecast is the listener.
bool isOwnServer(const QString& serverFolder, int port);

// What a cast finds at its address.
struct Target {
    enum class Kind {
        Remote,     // not this machine, or no usable address: not the local server's business
        OwnServer,  // this home's local server runs there
        Free,       // this machine, nothing listens: the home's local server can start there
        Foreign,    // this machine, another server listens: never logged in to
    };
    Kind kind = Kind::Remote;
    int port = 0;
    std::optional<PortHolder> holder;  // Foreign: who listens, when it can be seen
};
// For a SHOUTcast source (no mount) the source port after it counts too.
Target castTarget(const QString& serverFolder, const QString& castText);

// The cast's complaint about a foreign server at its address: who holds the
// port and the way out (another port in the Server box, or the system
// service's).
QString foreignServerMessage(const Target& target, const QString& serverFolder);

// A port p > port with p and p + 1 free to listen on now, for the advice;
// 0 when none is found close by.
int freePortAfter(int port);

// How the local server is pointed at a port: by the cast's Server box (the
// launcher was given the port), or by <port> in its configuration.
enum class PortSource { CastAddress, Configuration };

// The complaint about a port the local server cannot have: who holds it and
// the way out that fits the holder. where is "Port 8000" or "Port 8000 on
// 10.0.0.2"; config the configuration file.
QString portTakenMessage(const QString& where, int port, const std::optional<PortHolder>& holder,
                         PortSource source, const QString& config);

}  // namespace localserver
