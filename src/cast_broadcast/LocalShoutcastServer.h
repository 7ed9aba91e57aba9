// The local SHOUTcast server: the launcher "SHOUTcast/sc_serv" in the folder
// the program runs from, which runs Icecast with its own configuration, kept
// with its logs in the program's home ("SHOUTcast/" there). The cast broadcast
// starts it before a cast and stops it afterwards, unless it was already
// running (started by hand), and the show button brings up its status window.
#pragma once

#include <QString>
#include <QtGlobal>

class Dialogs;
class QWidget;

class LocalShoutcastServer {
public:
    // programFolder without a trailing "/": a portable program's one folder.
    // owner is the parent of the message boxes (may be null).
    LocalShoutcastServer(const QString& programFolder, Dialogs& dialogs, QWidget* owner);
    // installFolder holds the launcher, homeFolder its configuration and logs.
    LocalShoutcastServer(const QString& installFolder, const QString& homeFolder, Dialogs& dialogs, QWidget* owner);

    // True when the server runs afterwards (it already ran, or it has been
    // started now); false when it could not be started. Waits 200 ms either
    // way: the time the server gets before the cast connects to it.
    bool StartShoutcastServer();

    // True when nothing is left to do: no server runs, the one running is not
    // ours, or ours has been ended now. False when ending it failed; the server
    // then still counts as ours, so a later stop tries again.
    bool StopShoutcastServer();

    // Click handler of b_SHOUTcastSHOW: the server's status window in front,
    // normal size; "SHOUTcast Server NOT Started." when there is none.
    void b_SHOUTcastSHOWClick();

    // The launcher's process id while this program started it and has not
    // ended it yet, else 0. The shutdown stops the server only when this is
    // non-zero.
    qint64 ShoutcastProcess() const { return shoutcastProcess_; }

    // True when this program started the server and it no longer runs (it
    // died or was ended by someone else): a reconnecting cast starts it again.
    bool ownServerGone() const;

    // install folder + "/SHOUTcast/sc_serv"; home + "/SHOUTcast", the folder
    // of its configuration and logs (handed to it with --folder).
    QString serverPath() const;
    QString serverFolder() const;

    // Readiness, judged from the cast's server text (the engine's address
    // rules). Only a server on this machine is ours to judge: for any other
    // address answers() is true. It answers when it listens on the port and,
    // for the SHOUTcast form (no mount), on the source port after it.
    static bool answers(const QString& serverText);
    // After a start: waits up to maxMs (0: not at all) for the server to
    // answer. Blocks the main thread; the server needs a moment before it
    // takes a source.
    static void waitUntilReady(const QString& serverText, int maxMs);
    // For a cast coming back: when the server this program started is gone,
    // or runs without answering, it is stopped and started again and waited
    // for. False when it could not be started.
    bool restartIfDown(const QString& serverText, int waitMs);

    // The launcher's status window class (WM_CLASS class name).
    static constexpr const char* kWindowClass = "#32770";

private:
    // Is the running server (id) the very process this program started?
    bool isOurs(qint64 id) const;
    void forget();

    QString installFolder_;
    QString homeFolder_;
    Dialogs& dialogs_;
    QWidget* owner_;
    qint64 shoutcastProcess_ = 0;
    quint64 shoutcastStartTime_ = 0;  // tells our process from a later one with the same id
};
