// The reconnection machine: after a death with "Auto-reconnect", attempts on
// the reconnection schedule until the cast is back, stopped, or the option is
// turned off.
#include "cast_broadcast/CastBroadcast.h"

#include <QCheckBox>
#include <QLoggingCategory>
#include <QTimer>

#include "cast_broadcast/CastCommon.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/StatusBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

using namespace audio;
using namespace cast_common;

// ------------------------------------------------------------------ reconnection

void CastBroadcast::chk_AutoReconnectClick()
{
    p_.AutoReconnect = c_.chk_AutoReconnect->isChecked();
    if (!p_.AutoReconnect && reconnecting_) giveUpReconnecting(QStringLiteral("Auto-reconnect was turned off"));
}

void CastBroadcast::giveUpReconnecting(const QString& why)
{
    // With Auto-reconnect off, a death ends the cast: the user learns now, as
    // the notice would have told them, that the cast is off the air.
    endReconnect(why);
    endDeadCast(lostStatus_);
}

void CastBroadcast::reportReconnect(const QString& text)
{
    p_.StBar.setPanelToolTip(1, text);
    qCWarning(lcCast).noquote() << text;
}

void CastBroadcast::showCastState(const QString& text)
{
    // In the listener count's place: while the cast is off the air a count
    // would be stale.
    p_.StBar.setPanelText(1, text);
}

void CastBroadcast::beginReconnect(DWORD status)
{
    reconnecting_ = true;
    lostAt_ = clockNow();
    lostStatus_ = status;
    lostWhy_ = status == BASS_ENCODE_NOTIFY_CAST ? QStringLiteral("the server connection died")
                                                 : QStringLiteral("the encoder died");
    // A server that takes the login and drops the cast at once (Icecast
    // answers a SHOUTcast source whose mount is in use so) refuses it: the
    // pauses go on growing, as for a server that is not there, instead of
    // starting again at a second.
    if (status == BASS_ENCODE_NOTIFY_CAST && onAirSince_.isValid() && onAirSince_.elapsed() < kShortLivedMs)
        qCWarning(lcCast) << "the server dropped the cast right after its login again (its mount in use?)";
    else
        schedule_.reset();
    onAirSince_.invalidate();
    // The dead encoder goes now; its handle with it, so that no title or
    // statistics request goes to it meanwhile.
    p_.audio.BASS_Encode_Stop(CastEncoder);
    CastEncoder = 0;
    run_.listenTo(0);
    scheduleReconnect();
}

void CastBroadcast::scheduleReconnect()
{
    const int pause = schedule_.nextPause();
    reportReconnect(QStringLiteral("Cast lost at %1: %2. Reconnecting in %3 s.").arg(lostAt_, lostWhy_).arg(pause));
    showCastState(QStringLiteral("Reconnecting in %1 s").arg(pause));
    retryAfter(pause * reconnectStepMs_);
}

void CastBroadcast::retryAfter(int ms)
{
    // The attempt belongs to this run: a stop or a new start in the meantime
    // drops it.
    const quint64 run = run_.current();
    QTimer::singleShot(ms, this, [this, run] { runGuarded(p_.dialogs, p_.owner, [&] { reconnectAttempt(run); }); });
}

void CastBroadcast::endReconnect(const QString& why)
{
    reconnecting_ = false;
    reportReconnect(QStringLiteral("Cast lost at %1: %2. No more attempts: %3.").arg(lostAt_, lostWhy_, why));
}

void CastBroadcast::reconnectAttempt(quint64 run)
{
    if (isLate(run) || !reconnecting_) return;
    if (!p_.AutoReconnect) {
        giveUpReconnecting(QStringLiteral("Auto-reconnect is off"));
        return;
    }
    if (trackChanging_) {
        // A track change waits for its box: the attempt follows it.
        retryAfter(100);
        return;
    }
    const int attempt = schedule_.beginAttempt();
    const QString at = clockNow();
    showCastState(QStringLiteral("Reconnecting..."));
    // Every step that can take a while is an event the attempt goes on from:
    // the local server answering, the login's result. The main thread never
    // waits for either, and a stop in the meantime drops what comes late.
    //
    // The local server we started comes back first when it is gone or runs
    // without serving.
    p_.localServer.restartIfDown(c_.ed_server->text(), localServerWaitMs_, c_.ed_Password->text(), this,
                                 [this, run, attempt, at](bool up) {
        if (isLate(run) || !reconnecting_) return;
        runGuarded(p_.dialogs, p_.owner, [&] {
            if (!up) {
                QString failure = p_.localServer.startProblem();
                if (failure.isEmpty()) failure = QStringLiteral("Can't Start SHOUTcast server!");
                attemptFailed(attempt, at, failure);
                return;
            }
            AudioLibrary& a = p_.audio;
            const HENCODE encoder = a.BASS_Encode_Start(CastStreams[CastSlot],
                                                        lameCommandLine(bitrate()).toUtf8().constData(), EncoderFlags);
            if (encoder == 0) {
                attemptFailed(attempt, at,
                              QStringLiteral("Couldn't start encoding (error code %1)").arg(a.BASS_ErrorGetCode()));
                return;
            }
            connectingEncoder_ = encoder;
            loginInBackground(encoder, [this, encoder, attempt, at](bool ok, int code, const std::string& reason) {
                AudioLibrary& a = p_.audio;
                connectingEncoder_ = 0;
                if (!ok) {
                    QString failure =
                        code == BASS_ERROR_CAST_DENIED
                            ? QStringLiteral("the server refused the login (a wrong password, or its mount in use)")
                            : QStringLiteral("Couldn't setup connection with server (error code %1)").arg(code);
                    if (!reason.empty()) failure += QStringLiteral(": ") + QString::fromStdString(reason);
                    attemptFailed(attempt, at, failure);
                    return;
                }
                CastEncoder = encoder;
                onAirSince_.start();
                reconnecting_ = false;
                reportReconnect(QStringLiteral("Cast lost at %1: %2. Reconnected at %3 (attempt %4).")
                                    .arg(lostAt_, lostWhy_, at)
                                    .arg(attempt));
                // The count follows with the next poll.
                showCastState(QStringLiteral("Reconnected"));
                sendTitle();
                run_.listenTo(CastEncoder);
                a.BASS_Encode_SetNotify(CastEncoder, &CastBroadcast::CastEncoderNotifyProc, this);
            });
        });
    });
}

void CastBroadcast::attemptFailed(int attempt, const QString& at, const QString& failure)
{
    const int pause = schedule_.nextPause();
    reportReconnect(QStringLiteral("Cast lost at %1: %2. Attempt %3 at %4 failed: %5. Next attempt in %6 s.")
                        .arg(lostAt_, lostWhy_)
                        .arg(attempt)
                        .arg(at, failure)
                        .arg(pause));
    showCastState(QStringLiteral("Reconnecting in %1 s").arg(pause));
    retryAfter(pause * reconnectStepMs_);
}
