// The cast's listener polls: the server's statistics on a worker thread,
// applied on the main thread to the listener list, the log and the status bar.
#include "cast_broadcast/CastBroadcast.h"

#include <QDateTime>

#include "cast_broadcast/CastCommon.h"
#include "cast_broadcast/ListenerStats.h"
#include "ui/ErrorDisplay.h"
#include "ui/MainThread.h"
#include "ui/StatusBar.h"
#include "ui/StringList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

using namespace audio;
using namespace cast_common;

// ------------------------------------------------------------------ statistics

void CastBroadcast::startPoll()
{
    // One at a time: a server that is slow to answer skips a poll.
    if (pollInFlight_) return;
    pollInFlight_ = true;
    const quint64 run = run_.current();
    const HENCODE encoder = CastEncoder;
    AudioLibrary* audio = &p_.audio;
    const std::optional<std::string> password = statsPassword_;
    pollPool_.start([this, audio, encoder, run, password] {
        PollResult result;
        const char* pass = password ? password->c_str() : nullptr;
        std::optional<std::string> reply = audio->BASS_Encode_CastGetStats(encoder, BASS_ENCODE_STATS_ICE, pass);
        if (reply && !reply->empty()) {
            result.icecast = true;
            result.reply = QString::fromUtf8(*reply);
        } else {
            reply = audio->BASS_Encode_CastGetStats(encoder, BASS_ENCODE_STATS_SHOUT, pass);
            if (reply) result.reply = QString::fromUtf8(*reply);
        }
        postToMainThread(this, [this, run, encoder, result] {
            pollInFlight_ = false;
            // A result for a cast that has been stopped since, or for an
            // encoder that has died since, is dropped: its count is stale.
            if (isLate(run) || run_.isLateNotice(encoder)) return;
            runGuarded(p_.dialogs, p_.owner, [&] { applyPoll(result); });
        });
    });
}

void CastBroadcast::applyPoll(const PollResult& result)
{
    int count = 0;
    if (result.icecast) {
        count = ListenerStats::icecastCount(result.reply);
    } else if (!result.reply.isEmpty()) {
        count = ListenerStats::shoutcastCount(result.reply);
        if (count > 0 || !CastListeners.isEmpty()) UpdateCastListeners(result.reply, count);
    }
    p_.StBar.setPanelText(1, countPanelText(count));
}

void CastBroadcast::UpdateCastListeners(const QString& reply, int count)
{
    ListenerStats::compareListeners(ListenerStats::shoutcastListeners(reply, count), CastListeners,
                                    CastListenerLog, QDateTime::currentDateTime());
}

