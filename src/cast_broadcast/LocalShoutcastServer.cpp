#include "cast_broadcast/LocalShoutcastServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>

#include <memory>

#include <signal.h>
#include <unistd.h>

#include "audio/cast/CastAddress.h"
#include "cast_broadcast/ListeningPorts.h"
#include "ui/Dialogs.h"
#include "util/Process.h"
#include "util/ProgramHome.h"

namespace {

// How long after a stop the tray is swept: the time the tray takes to drop
// the ended server's icon. The sweep follows through the event loop; the
// stop itself does not wait for it.
constexpr auto kSettleTime = std::chrono::milliseconds(200);

void sweepTrayLater()
{
    QTimer::singleShot(kSettleTime, [] { RefreshTrayArea(); });
}

// The launcher shows its status window, normal size and in front, on this
// signal. It does so itself so that its own idea of the window stays right.
constexpr int kShowWindowSignal = SIGUSR1;

}  // namespace

LocalShoutcastServer::LocalShoutcastServer(const QString& programFolder, Dialogs& dialogs, QWidget* owner)
    : LocalShoutcastServer(programFolder, programFolder, dialogs, owner)
{
}

LocalShoutcastServer::LocalShoutcastServer(const QString& installFolder, const QString& homeFolder, Dialogs& dialogs,
                                           QWidget* owner)
    : installFolder_(installFolder), homeFolder_(homeFolder), dialogs_(dialogs), owner_(owner)
{
}

QString LocalShoutcastServer::serverFolder() const
{
    return homeFolder_ + QStringLiteral("/SHOUTcast");
}

QString LocalShoutcastServer::serverPath() const
{
    return installFolder_ + QStringLiteral("/SHOUTcast/sc_serv");
}

bool LocalShoutcastServer::isOurs(qint64 id) const
{
    return shoutcastProcess_ != 0 && id == shoutcastProcess_
        && localserver::isRunning(pid_t(id), shoutcastStartTime_);
}

bool LocalShoutcastServer::ownServerGone() const
{
    return shoutcastProcess_ != 0 && !isOurs(shoutcastProcess_);
}

void LocalShoutcastServer::forget()
{
    shoutcastProcess_ = 0;
    shoutcastStartTime_ = 0;
    port_ = 0;
}

std::optional<localserver::Access> LocalShoutcastServer::accessFor(const QString& serverText) const
{
    const std::optional<int> port = localserver::localServerPort(serverText);
    const std::optional<localserver::Record> r = localserver::runningServer(serverFolder());
    if (!port || !r || r->port != *port)
        return std::nullopt;
    return localserver::readAccess(serverFolder());
}

bool LocalShoutcastServer::meantForLocalServer(const QString& castPassword) const
{
    if (castPassword.isEmpty() || castPassword == QLatin1String(localserver::kShippedPassword))
        return true;
    const std::optional<localserver::Access> own = localserver::readAccess(serverFolder());
    return own && castPassword == own->sourcePassword;
}

bool LocalShoutcastServer::refuseForeign(const localserver::Target& target, const QString& serverText,
                                         const QString& castPassword)
{
    if (!meantForLocalServer(castPassword))
        return false;  // that server's own password: the operator means it
    // Never logged in to with the local server's password: the server of
    // another user's Orvane, or the system's Icecast, is not this station's.
    problem_ = QStringLiteral("The cast's server %1 is not this Orvane's local server. %2")
                   .arg(serverText.trimmed(), localserver::foreignServerMessage(target, serverFolder()));
    return true;
}

bool LocalShoutcastServer::StartShoutcastServer(const QString& serverText, const QString& castPassword)
{
    problem_.clear();
    startedNow_ = false;
    const localserver::Target target = localserver::castTarget(serverFolder(), serverText);
    switch (target.kind) {
    case localserver::Target::Kind::Remote:
        // Another machine, or no usable address: no local server of ours
        // serves it. (The cast says what is wrong with the address.)
        return true;
    case localserver::Target::Kind::OwnServer:
        // Already running: not started again. One that was started by hand
        // is not ours and is never ended by us. The one we started ourselves
        // stays ours (a cast that failed to connect and is tried again must
        // not leave it running behind us).
        if (const auto r = localserver::runningServer(serverFolder()); !r || !isOurs(r->launcher))
            forget();
        return true;
    case localserver::Target::Kind::Foreign:
        return !refuseForeign(target, serverText, castPassword);
    case localserver::Target::Kind::Free:
        break;
    }
    if (isOurs(shoutcastProcess_)) {
        // Ours, on this port, not listening yet: not started twice.
        if (port_ == target.port)
            return true;
        // Ours, on another port: ended first.
        if (!StopShoutcastServer())
            return false;
    }
    if (const auto r = localserver::runningServer(serverFolder())) {
        // The home's server runs on another port.
        if (!localserver::isLeftOver(*r)) {
            problem_ = QStringLiteral("This Orvane's local server runs on port %1 (sc_serv process %2, not started "
                                      "by this cast): set the cast's server to 127.0.0.1:%1, or end that server.")
                           .arg(r->port)
                           .arg(r->launcher);
            return false;
        }
        // One left by an earlier run is ended by the launcher about to start.
    }
    const bool started = launch(target.port);
    return started;
}

bool LocalShoutcastServer::launch(int port)
{
    // The launcher keeps its configuration and logs in the folder named;
    // it makes the folder when missing. It runs on the cast's port, and
    // ends when this program ends, however it ends.
    makePrivateFolder(serverFolder());
    QProcess process;
    process.setProgram(serverPath());
    process.setArguments({QStringLiteral("--folder"), serverFolder(), QStringLiteral("--port"), QString::number(port),
                          QStringLiteral("--owner"), QString::number(QCoreApplication::applicationPid())});
    process.setWorkingDirectory(serverFolder());
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0) {
        forget();
        return false;
    }
    shoutcastProcess_ = pid;
    shoutcastStartTime_ = localserver::processStartTime(pid_t(pid));
    port_ = port;
    startedNow_ = true;
    return true;
}

bool LocalShoutcastServer::StopShoutcastServer()
{
    if (shoutcastProcess_ == 0) {
        RefreshTrayArea();
        return true;  // none of ours: one started by hand is left running
    }
    if (!isOurs(shoutcastProcess_)) {
        // Ours has ended by itself.
        forget();
        RefreshTrayArea();
        return true;
    }
    const bool ok = KillProcess(shoutcastProcess_);
    sweepTrayLater();
    if (ok)
        forget();
    return ok;
}

void LocalShoutcastServer::stopThen(QObject* context, std::function<void(bool)> then)
{
    const qint64 id = shoutcastProcess_;
    const int handle = !stopping_ && id != 0 && isOurs(id) ? OpenProcessHandle(id) : -1;
    if (handle < 0 || !SignalProcessHandle(handle, SIGTERM)) {
        // Nothing of ours to end, or no handle to watch it by: the plain stop.
        if (handle >= 0) ::close(handle);
        then(StopShoutcastServer());
        return;
    }
    stopping_ = true;
    // The handle turns readable when the server has ended: an event, no wait.
    auto* notifier = new QSocketNotifier(qintptr(handle), QSocketNotifier::Read, context);
    auto* timer = new QTimer(notifier);
    timer->setSingleShot(true);
    auto killed = std::make_shared<bool>(false);
    const auto finish = [this, notifier, timer, handle, id, then](bool ended) {
        timer->stop();
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(handle);
        stopping_ = false;
        if (ended && shoutcastProcess_ == id) forget();
        sweepTrayLater();
        auto waiting = std::move(afterStop_);
        afterStop_.clear();
        for (auto& [who, next] : waiting)
            if (who) next();
        then(ended);
    };
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [finish] { finish(true); });
    QObject::connect(timer, &QTimer::timeout, notifier, [handle, timer, killed, finish] {
        if (*killed) {
            finish(false);
            return;
        }
        *killed = true;
        SignalProcessHandle(handle, SIGKILL);
        timer->start(1000);
    });
    timer->start(2000);
}

void LocalShoutcastServer::whenStopped(QObject* context, std::function<void()> then)
{
    if (!stopping_) {
        then();
        return;
    }
    afterStop_.emplace_back(context, std::move(then));
}

void LocalShoutcastServer::b_SHOUTcastSHOWClick()
{
    // The home's own server (another user's, at the same installed path, is
    // not this program's to show).
    const std::optional<localserver::Record> r = localserver::runningServer(serverFolder());
    const qint64 id = r ? r->launcher : 0;
    const WindowHandle window = id ? FindProcessWindow(id, QString::fromLatin1(kWindowClass), QString()) : 0;
    if (window == 0) {
        dialogs_.messageBox(owner_, QStringLiteral("SHOUTcast Server NOT Started."), QStringLiteral("Orvane"),
                            Dialogs::Icon::None, Dialogs::Buttons::Ok);
        return;
    }
    ::kill(pid_t(id), kShowWindowSignal);
    BringWindowToFront(window);
}

namespace {

Q_LOGGING_CATEGORY(lcLocalServer, "orvane.cast.localserver")

bool isThisMachine(const std::string& host)
{
    return localserver::isThisMachine(QString::fromStdString(host));
}

// The address when it names this machine.
std::optional<audio::CastAddress> localAddress(const QString& serverText)
{
    std::optional<audio::CastAddress> address = audio::parseCastAddress(serverText.toStdString());
    if (!address || !isThisMachine(address->host)) return std::nullopt;
    return address;
}

bool listens(const audio::CastAddress& address)
{
    return listensHere(address.port) && (!address.shoutcast() || listensHere(address.port + 1));
}

}  // namespace

bool LocalShoutcastServer::answers(const QString& serverText)
{
    const std::optional<audio::CastAddress> address = localAddress(serverText);
    return !address || listens(*address);
}

void LocalShoutcastServer::whenReady(const QString& serverText, int maxMs, QObject* context,
                                     std::function<void()> then)
{
    const std::optional<audio::CastAddress> address = localAddress(serverText);
    if (maxMs <= 0 || !address || listens(*address)) {
        then();
        return;
    }
    auto* timer = new QTimer(context);
    timer->setInterval(50);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(timer, &QTimer::timeout, context,
                     [timer, address = *address, waited, maxMs, then = std::move(then)] {
                         const bool ready = listens(address);
                         if (!ready && waited.elapsed() < maxMs) return;
                         if (!ready)
                             qCWarning(lcLocalServer) << "the local server does not answer on" << address.port << "yet";
                         timer->stop();
                         timer->deleteLater();
                         then();
                     });
    timer->start();
}

void LocalShoutcastServer::restartIfDown(const QString& serverText, int waitMs, const QString& castPassword,
                                         QObject* context, std::function<void(bool)> then)
{
    problem_.clear();
    const localserver::Target target = localserver::castTarget(serverFolder(), serverText);
    if (shoutcastProcess_ == 0) {
        // Not ours to restart; but a server that has taken the cast's local
        // address meanwhile (the one started by hand is gone) is not logged
        // in to with the local server's password.
        return then(target.kind != localserver::Target::Kind::Foreign ||
                    !refuseForeign(target, serverText, castPassword));
    }
    // Only the server the cast points at is restarted.
    if (target.kind == localserver::Target::Kind::Remote || target.port != port_) return then(true);
    const bool gone = ownServerGone();
    if (!gone && answers(serverText)) return then(true);
    if (!gone) StopShoutcastServer();
    if (!StartShoutcastServer(serverText, castPassword)) return then(false);
    whenReady(serverText, waitMs, context, [then = std::move(then)] { then(true); });
}
