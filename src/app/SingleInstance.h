// One running Orvane per program home: two copies would write the same
// Settings.ini, connection logs and played-songs list over each other.
//
// The first copy holds a lock file in the home (Orvane.lock, with its
// process id) for as long as it runs and listens on a local socket beside it
// (Orvane.socket). A later start for the same home finds the lock taken,
// asks the running copy through the socket to bring its window forward, and
// ends. A lock left by a copy that crashed names a process that no longer
// runs: it is taken over.
//
// Taken once per process, at start-up (main), never by the window itself:
// tests build many windows in one process.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& home);
    ~SingleInstance() override;

    enum class Claim {
        Claimed,        // this process is the home's only copy
        AlreadyRunning, // another live process holds the home
        Unavailable,    // the lock file cannot be made (read-only home): not guarded
    };
    // Takes the home's lock without waiting.
    Claim claim();

    // Another copy's process id, when AlreadyRunning (0 when unknown).
    qint64 runningProcessId() const;

    // Asks the running copy to bring its window forward; true when it took the
    // request. Blocks for at most timeoutMs (a second start has no window of
    // its own to keep alive).
    bool askRunningCopyToShowItself(int timeoutMs);

    // Once claimed, with an event loop: listens for later starts and calls
    // show for each one's request.
    void listen(std::function<void()> show);

    // The lock and socket file names of a home.
    static QString lockFileName(const QString& home);
    static QString socketName(const QString& home);

private:
    QString home_;
    QLockFile lock_;
    std::unique_ptr<QLocalServer> server_;
};
