// The cast encoder's notices, handed from the engine's thread to the main
// thread, and the queue of boxes that tell of a death one at a time.
#include "cast_broadcast/CastBroadcast.h"


#include "cast_broadcast/CastCommon.h"
#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/MainThread.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

using namespace audio;
using namespace cast_common;

// ------------------------------------------------------------------ notices

void CastBroadcast::CastEncoderNotifyProc(HENCODE handle, DWORD status, void* user)
{
    // Engine thread: hand the notice over and return at once.
    auto* self = static_cast<CastBroadcast*>(user);
    postToMainThread(self, [self, handle, status] {
        runGuarded(self->p_.dialogs, self->p_.owner, [&] { self->CastEncoderNotify(handle, status); });
    });
}

void CastBroadcast::CastEncoderNotify(HENCODE encoder, DWORD status)
{
    // A notice of an encoder that is no longer the cast's (stopped, or
    // replaced by a reconnection) concerns nobody.
    if (run_.isLateNotice(encoder)) return;
    if (status >= 0x10000) return;
    if (!p_.AutoReconnect) {
        endDeadCast(status);
        return;
    }
    if (isRunning() && !reconnecting_) beginReconnect(status);
}

void CastBroadcast::endDeadCast(DWORD status)
{
    // A death that will not be retried ends the cast: its box once, then the
    // stopped state, as the Stop button leaves it (listener log saved, count
    // cleared, our local server ended). Nothing stays that looks on air, and
    // no later track change blames a good file for the dead encoder.
    timer_.stop();
    const quint64 run = run_.current();
    pendingBoxes_.push_back(status == BASS_ENCODE_NOTIFY_CAST ? QStringLiteral("The server connection died!")
                                                              : QStringLiteral("The encoder died!"));
    showNoticeBoxes();
    // The box waited for the user while events ran: a stop in the meantime
    // (the user's, the shutdown's) has ended the cast already.
    if (isLate(run)) return;
    stopCastAndLocalServer();
}

void CastBroadcast::showNoticeBoxes()
{
    // One box at a time: a notice that comes while one is open waits for it.
    if (showingBox_) return;
    showingBox_ = true;
    while (!pendingBoxes_.empty()) {
        const QString text = pendingBoxes_.front();
        pendingBoxes_.pop_front();
        p_.dialogs.messageBox(p_.owner, text, QStringLiteral("Info"), Dialogs::Icon::None, Dialogs::Buttons::Ok);
    }
    showingBox_ = false;
}

