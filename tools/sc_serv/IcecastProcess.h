// Running Icecast as the launcher's child: started with its configuration, as
// an ordinary user when the launcher runs as root, tied to the launcher's life
// (it gets SIGKILL when the launcher dies, however it dies), its output on a
// pipe, and ended on request.
#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "IcecastConfig.h"

namespace scserv {

// The user Icecast runs as, resolved before the start.
struct RunAs {
    QString user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Resolves user and group (group empty: the user's own). Nothing, with
// *error, when either does not exist.
std::optional<RunAs> resolveAccount(const QString& user, const QString& group, QString* error);

struct Started {
    pid_t pid = -1;
    int output = -1;  // read end of Icecast's standard output and error
};

// Starts program (Icecast) with "-c configFile" in the current folder;
// configFd (unless -1) is passed on open, for a configFile of
// /proc/self/fd/<configFd>. With runAs, the child becomes that user before
// Icecast runs, keeping only the right to listen on ports below 1024, and
// checks that it can read the configuration and write logDir (unless empty).
// Nothing, with *error, when Icecast could not be run at all. Called on the
// main thread: Icecast's parent-death signal follows the thread that forks.
std::optional<Started> startIcecast(const QString& program, const QString& configFile, int configFd,
                                    const QString& logDir, const std::optional<RunAs>& runAs, QString* error);

// Ends the child: SIGTERM, then SIGKILL after graceMs; collects it. Its wait
// status, or -1 when it was collected before.
int stopIcecast(pid_t pid, int graceMs);

// Why Icecast could not listen on one of the configured ports (in use, not
// allowed), or an empty text when all of them can be bound now. A port in
// use names its holder and the way out that fits it (source: how this
// server's port is chosen; config: the configuration file).
QString checkPorts(const IcecastSettings& settings, localserver::PortSource source, const QString& config);

// Icecast's executable: icecast2 (Debian) or icecast on PATH; empty if none.
QString findIcecast();

// A readable account of a wait status: "exit code 1", "signal 9 (Killed)".
QString describeStatus(int status);

}  // namespace scserv
