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

// Starts program (Icecast) with "-c configFile" in the current folder.
// With runAs, the child becomes that user before Icecast runs, keeping only
// the right to listen on ports below 1024, and checks that it can read the
// configuration and write logDir. Nothing, with *error, when Icecast could not
// be run at all.
std::optional<Started> startIcecast(const QString& program, const QString& configFile, const QString& logDir,
                                    const std::optional<RunAs>& runAs, QString* error);

// Ends the child: SIGTERM, then SIGKILL after graceMs; collects it. Its wait
// status, or -1 when it was collected before.
int stopIcecast(pid_t pid, int graceMs);

// Why Icecast could not listen on one of the configured ports (in use, not
// allowed), or an empty text when all of them can be bound now.
QString checkPorts(const IcecastSettings& settings);

// Who listens on TCP port now: "icecast2 (process 812, user icecast2)", or an
// empty text when no listener can be seen. Another user's process is named
// only when /proc lets us see its sockets (always for root); otherwise a
// running Icecast of another user is named as the likely holder.
QString describePortHolder(int port);

// Icecast's executable: icecast2 (Debian) or icecast on PATH; empty if none.
QString findIcecast();

// A readable account of a wait status: "exit code 1", "signal 9 (Killed)".
QString describeStatus(int status);

}  // namespace scserv
