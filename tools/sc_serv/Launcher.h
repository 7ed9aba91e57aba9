// The launcher's life: what it prepares before its window exists (the
// configuration, the log folder, the ports, the start of Icecast: as early as
// possible, so that Icecast is ready soon after the launcher was started), and
// then the running state, driven by signals and Icecast's output.
//
//   SIGTERM, SIGINT, SIGHUP  end Icecast, then the launcher (exit code 0)
//   SIGUSR1                  show the status window, normal size, in front
//   the owner's end          (--owner) as SIGTERM
//
// While Icecast runs, the launcher keeps a record of itself in its folder
// (sc_serv.pid: its process, its owner, Icecast's process, the port and the
// configuration), so that the program finds its home's own server, and a
// later launcher in the same folder can tell a server left behind by a run
// that has ended (which it ends) from one still in use.
//
// When Icecast cannot run, the launcher says why in its log and its window
// and exits with code 1: at once when there is no screen to show the window
// on, else when the window is closed, on SIGTERM, or after a while.
#pragma once

#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "IcecastConfig.h"
#include "IcecastProcess.h"
#include "StatusWindow.h"

namespace scserv {

// The launcher's own log (logs/sc_serv.log), each line also on stderr.
class LauncherLog {
public:
    void open(const QString& path);
    void write(const QString& line);

private:
    QFile file_;
};

// A log that Icecast would write itself (error.log, access.log), written by
// the launcher from Icecast's output line by line, kept below a size (the
// full file is moved to NAME.old).
class RelayedLog {
public:
    void open(const QString& path);
    void write(const QByteArray& line);

private:
    QFile file_;
};

struct Prepared {
    QString folder;
    int port = 0;               // --port: the port to run on (0: the configuration's)
    pid_t owner = 0;            // --owner: whose end the server follows (0: none)
    quint64 ownerStart = 0;
    QString configPath;         // the configuration file in the folder
    int configFd = -1;          // what Icecast reads (a memory file), kept open for Icecast
    bool logsToLauncher = false;  // Icecast's logs arrive on its output
    RelayedLog errorLog;
    RelayedLog accessLog;
    std::optional<IcecastSettings> settings;
    QString errorLogPath;
    QString program;              // Icecast's executable
    std::optional<RunAs> runAs;   // whom Icecast runs as (when we are root)
    QString icecastConfig;        // the configuration file Icecast reads
    std::optional<Started> icecast;
    QString error;  // why Icecast is not running; empty when it is
    LauncherLog log;
};

// Everything up to the start of Icecast; folder is the launcher's own (the
// current folder by then).
void prepare(Prepared& p);

// Writes the folder's record of this launcher and its Icecast.
void recordServer(Prepared& p, pid_t icecast);

class Launcher : public QObject {
    Q_OBJECT
public:
    // Takes over the prepared state; signalFd is the read end of the pipe
    // that the signal handlers write the signal numbers to.
    Launcher(Prepared& prepared, int signalFd);
    ~Launcher() override;

    StatusWindow& window() { return *window_; }

private:
    enum class State { Running, Failed, Stopping };

    void onSignals();
    void watchOwner();
    void ownerEnded();
    void writeRecord();
    localserver::PortSource portSource() const
    {
        return p_.port > 0 ? localserver::PortSource::CastAddress : localserver::PortSource::Configuration;
    }
    void onOutput();
    void collectIcecast();
    void watchIcecast(const Started& started);
    bool startAgain(QString* error);
    void fail(const QString& why);
    void stop();
    void finish(int code);

    Prepared& p_;
    State state_ = State::Running;
    pid_t icecast_ = -1;
    int output_ = -1;
    std::unique_ptr<StatusWindow> window_;
    QSocketNotifier signals_;
    std::unique_ptr<QSocketNotifier> outputNotifier_;
    QByteArray partial_;
    QStringList recentOutput_;
    QTimer linger_;
    std::chrono::steady_clock::time_point startedAt_;
    int restarts_ = 0;
    int ownerFd_ = -1;
    std::unique_ptr<QSocketNotifier> ownerNotifier_;
    QTimer ownerPoll_;
};

}  // namespace scserv
