#include "cast_broadcast/LocalShoutcastServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>

#include <chrono>
#include <thread>

#include <signal.h>

#include "audio/cast/CastAddress.h"
#include "cast_broadcast/ListeningPorts.h"
#include "ui/Dialogs.h"
#include "util/Process.h"

namespace {

// What the server gets before the cast connects to it, and what a stop waits
// after ending it. Both block the main thread for their length.
constexpr auto kSettleTime = std::chrono::milliseconds(200);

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
        && (shoutcastStartTime_ == 0 || ProcessStartTime(id) == shoutcastStartTime_);
}

bool LocalShoutcastServer::ownServerGone() const
{
    return shoutcastProcess_ != 0 && !isOurs(FindProcessByPath(serverPath()));
}

void LocalShoutcastServer::forget()
{
    shoutcastProcess_ = 0;
    shoutcastStartTime_ = 0;
}

bool LocalShoutcastServer::StartShoutcastServer()
{
    if (const qint64 id = FindProcessByPath(serverPath())) {
        // Already running: not started again. One that was started by hand,
        // or by an earlier run, is not ours and is never ended by us. The one
        // we started ourselves stays ours (a cast that failed to connect and is
        // tried again must not leave it running behind us).
        if (!isOurs(id))
            forget();
        return true;
    }

    // The launcher keeps its configuration and logs in the folder named;
    // it makes the folder when missing.
    QDir().mkpath(serverFolder());
    QProcess process;
    process.setProgram(serverPath());
    process.setArguments({QStringLiteral("--folder"), serverFolder()});
    process.setWorkingDirectory(serverFolder());
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    const bool started = process.startDetached(&pid) && pid > 0;
    if (started) {
        shoutcastProcess_ = pid;
        shoutcastStartTime_ = ProcessStartTime(pid);
    } else {
        forget();
    }
    std::this_thread::sleep_for(kSettleTime);
    return started;
}

bool LocalShoutcastServer::StopShoutcastServer()
{
    const qint64 id = FindProcessByPath(serverPath());
    if (id != 0 && shoutcastProcess_ == 0)
        return true;  // not ours: left running
    if (id != 0) {
        if (!isOurs(id)) {
            // Ours has ended by itself and someone else's runs now.
            forget();
            return true;
        }
        const bool ok = KillProcess(id);
        std::this_thread::sleep_for(kSettleTime);
        RefreshTrayArea();
        if (ok)
            forget();
        return ok;
    }
    RefreshTrayArea();
    forget();
    return true;
}

void LocalShoutcastServer::b_SHOUTcastSHOWClick()
{
    const qint64 id = FindProcessByPath(serverPath());
    const WindowHandle window = FindProcessWindow(id, QString::fromLatin1(kWindowClass), QString());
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

bool isLoopback(const std::string& host)
{
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// The address when it names this machine.
std::optional<audio::CastAddress> localAddress(const QString& serverText)
{
    std::optional<audio::CastAddress> address = audio::parseCastAddress(serverText.toStdString());
    if (!address || !isLoopback(address->host)) return std::nullopt;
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

void LocalShoutcastServer::waitUntilReady(const QString& serverText, int maxMs)
{
    const std::optional<audio::CastAddress> address = localAddress(serverText);
    if (maxMs <= 0 || !address) return;
    QElapsedTimer waited;
    waited.start();
    while (!listens(*address)) {
        if (waited.elapsed() >= maxMs) {
            qCWarning(lcLocalServer) << "the local server does not answer on" << address->port << "yet";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool LocalShoutcastServer::restartIfDown(const QString& serverText, int waitMs)
{
    if (shoutcastProcess_ == 0) return true;  // not ours to restart
    const bool gone = ownServerGone();
    if (!gone && answers(serverText)) return true;
    if (!gone) StopShoutcastServer();
    if (!StartShoutcastServer()) return false;
    waitUntilReady(serverText, waitMs);
    return true;
}
