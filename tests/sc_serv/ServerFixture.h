// Shared by the local server tests: a program folder in a temporary folder
// with the built launcher and an Icecast configuration on free ports, a
// SHOUTcast source login, and looking at processes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace scserv_test {

// A port p on 127.0.0.1 that is free, with p + 1 free too (the SHOUTcast
// source port).
int freePortPair();

// Program folder/SHOUTcast/sc_serv (a copy of the built launcher, a real
// file) and icecast.xml with the launcher's defaults but a free port.
class ProgramFolder {
public:
    struct Options {
        bool launcher = true;
        bool config = true;
    };
    ProgramFolder() : ProgramFolder(Options{}) {}
    explicit ProgramFolder(Options options);
    ~ProgramFolder();  // ends every launcher still running from here

    QString path() const { return dir_.path(); }
    QString serverFolder() const { return dir_.path() + QStringLiteral("/SHOUTcast"); }
    QString serverPath() const { return serverFolder() + QStringLiteral("/sc_serv"); }
    QString configPath() const { return serverFolder() + QStringLiteral("/icecast.xml"); }
    QString launcherLog() const { return serverFolder() + QStringLiteral("/logs/sc_serv.log"); }
    QString recordPath() const { return serverFolder() + QStringLiteral("/sc_serv.pid"); }
    int port() const { return port_; }
    // The source password in the folder's configuration (the launcher makes
    // one when it writes the configuration).
    QByteArray password() const;

private:
    QTemporaryDir dir_;
    int port_ = 0;
};

// One SHOUTcast source login on port + 1: connect once (no retry), send the
// password, and wait up to answerMs for Icecast's "OK2". The answer read.
QByteArray sourceLogin(int port, const QByteArray& password, int answerMs = 500);

// Whether something accepts TCP connections on 127.0.0.1:port. For waiting
// until Icecast is up without logging a source in (Icecast keeps a mount
// taken for a moment after its source has gone, and turns a second source
// away meanwhile).
bool accepting(int port);

// Polls condition until it holds or ms have passed.
bool waitFor(int ms, const std::function<bool()>& condition);

// Processes whose /proc/<pid>/exe is exactly path.
std::vector<pid_t> processesWithExe(const QString& path);
// Children of parent whose executable's file name is name ("icecast2").
std::vector<pid_t> childrenNamed(pid_t parent, const QString& name);
// Gone, or a zombie: it has ended.
bool ended(pid_t pid);
// The real user id the process runs as, or -1.
long processUid(pid_t pid);

// Makes this test process the one that orphans of its children are handed to,
// so that a launcher started detached can be collected and its exit code
// seen.
void becomeSubreaper();
// Collects a child that has ended, waiting up to ms; its wait status.
std::optional<int> collect(pid_t pid, int ms);

// The launcher started by hand in its folder, as a user would; extra
// arguments after it.
pid_t startLauncherByHand(const ProgramFolder& folder, const QStringList& arguments = {});

// One HTTP GET of path on 127.0.0.1:port with Basic credentials
// ("user:password", none when empty); the status line of the answer.
QByteArray httpStatus(int port, const QByteArray& path, const QByteArray& credentials);

// The file's owner, or -1.
long fileUid(const QString& path);

}  // namespace scserv_test
