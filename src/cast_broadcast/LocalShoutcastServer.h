// The local SHOUTcast server: the launcher "SHOUTcast/sc_serv" in the folder
// the program runs from, which runs Icecast with its own configuration, kept
// with its logs and its record (sc_serv.pid) in the program's home
// ("SHOUTcast/" there). The cast broadcast starts it before a cast whose
// address is this machine, on the address's port, and stops it afterwards,
// unless it was already running (started by hand); the show button brings up
// its status window. Another server on this machine (another user's, the
// system's Icecast) is never taken for it.
#pragma once

#include <QPointer>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "util/LocalServer.h"

class Dialogs;
class QObject;
class QWidget;

class LocalShoutcastServer {
public:
    // programFolder without a trailing "/": a portable program's one folder.
    // owner is the parent of the message boxes (may be null).
    LocalShoutcastServer(const QString& programFolder, Dialogs& dialogs, QWidget* owner);
    // installFolder holds the launcher, homeFolder its configuration and logs.
    LocalShoutcastServer(const QString& installFolder, const QString& homeFolder, Dialogs& dialogs, QWidget* owner);

    // For a cast to serverText with castPassword. True when the cast may go
    // on: the address is not this machine (nothing is started), the home's
    // server runs there already, or it has been started now, on the
    // address's port, tied to this program's life. False when it could not be
    // started, or another server holds the port and the cast would log in to
    // it with the local server's password (the shipped default, or this
    // home's): startProblem() names the holder. A cast given that server's
    // own password means that server: it may go on, nothing is started.
    // Returns at once: a server started now is waited for with whenReady.
    bool StartShoutcastServer(const QString& serverText, const QString& castPassword = QString());
    // Why the last start failed, naming what holds the port; empty when it
    // did not fail or there is nothing more to say than that.
    QString startProblem() const { return problem_; }
    // Whether the last start launched the server (a cast that then fails to
    // start ends it again).
    bool startedNow() const { return startedNow_; }

    // The home's passwords, when serverText points at the home's running
    // server (a cast to it logs in with them).
    std::optional<localserver::Access> accessFor(const QString& serverText) const;

    // True when nothing is left to do: no server runs, the one running is not
    // ours, or ours has been ended now. False when ending it failed; the server
    // then still counts as ours, so a later stop tries again.
    bool StopShoutcastServer();

    // As StopShoutcastServer, without waiting for the server to end (it ends
    // its Icecast first, which takes about a second): SIGTERM now, SIGKILL
    // after 2 s; then(true) once it has ended, then(false) when it is still
    // there a second after SIGKILL. When there is nothing to end, then() runs
    // at once with StopShoutcastServer's answer. Until the server has ended it
    // still counts as ours (the shutdown ends it for sure).
    void stopThen(QObject* context, std::function<void(bool)> then);
    // A stop of stopThen is under way.
    bool stopping() const { return stopping_; }
    // then() once no stop is under way (at once when none is); dropped with
    // context.
    void whenStopped(QObject* context, std::function<void()> then);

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
    // After a start: then() runs once the server answers, or after maxMs
    // when it does not (at once when it answers already, when maxMs is 0 or
    // the address is not on this machine). The main thread goes on
    // meanwhile: the server's ports are looked at every 50 ms. then() is
    // dropped with context.
    static void whenReady(const QString& serverText, int maxMs, QObject* context, std::function<void()> then);
    // For a cast coming back: when the server this program started is gone,
    // or runs without answering, and the cast points at it, it is stopped and
    // started again. then(true) follows when it answers (or after waitMs),
    // then(false) at once when it could not be started, or another server
    // holds the cast's local address (startProblem() says).
    void restartIfDown(const QString& serverText, int waitMs, const QString& castPassword, QObject* context,
                       std::function<void(bool)> then);

    // The launcher's status window class (WM_CLASS class name).
    static constexpr const char* kWindowClass = "#32770";

private:
    // Is the running server (id) the very process this program started?
    bool isOurs(qint64 id) const;
    void forget();
    bool launch(int port);
    // Whether a cast with this password to a foreign server at its local
    // address is one meant for the local server (and must not log in).
    bool meantForLocalServer(const QString& castPassword) const;
    bool refuseForeign(const localserver::Target& target, const QString& serverText, const QString& castPassword);

    QString installFolder_;
    QString homeFolder_;
    Dialogs& dialogs_;
    QWidget* owner_;
    bool stopping_ = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> afterStop_;
    qint64 shoutcastProcess_ = 0;
    quint64 shoutcastStartTime_ = 0;  // tells our process from a later one with the same id
    int port_ = 0;                    // the port ours was started on
    QString problem_;
    bool startedNow_ = false;
};
