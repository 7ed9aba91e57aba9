// The launcher's life: what it prepares before its window exists (the
// configuration, the log folder, the ports, the start of Icecast: as early as
// possible, so that Icecast is ready soon after the launcher was started), and
// then the running state, driven by signals and Icecast's output.
//
//   SIGTERM, SIGINT, SIGHUP  end Icecast, then the launcher (exit code 0)
//   SIGUSR1                  show the status window, normal size, in front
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

struct Prepared {
    QString folder;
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
};

}  // namespace scserv
