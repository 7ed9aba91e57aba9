// The cast's play loop: every 100 ms, the next track when one has ended.
#include "cast_broadcast/CastBroadcast.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QCheckBox>

#include "cast_broadcast/CastCommon.h"
#include "ui/Dialogs.h"
#include "ui/PlayOrder.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "util/FileNames.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

using namespace audio;
using namespace cast_common;

// ------------------------------------------------------------------ loop

void CastBroadcast::TimerTimer()
{
    TTrackListBox& list = p_.playList2;
    AudioLibrary& a = p_.audio;
    ++CastTicks;
    // Both slots silent: the track has ended, the next one follows.
    if (a.BASS_ChannelIsActive(CastStreams[0]) == 0 && a.BASS_ChannelIsActive(CastStreams[1]) == 0) {
        const bool repeat = c_.chk_repeat->isChecked();
        // Repeat ticked while the last entry played, or a cast started on the
        // last entry: the list goes on from the top instead of ending.
        if (repeat && list.count() > 0 && list.Current >= list.count()) list.Current = 0;
        if (list.count() > list.Current) {
            // No tick while the track changes (a box may wait for the user).
            timer_.stop();
            trackChanging_ = true;
            // The next track opens on the other slot. An entry that does not
            // open is skipped and told about, and the one after it is tried
            // at once (in list order, around the end with Repeat or Random,
            // so that one pass tries every entry once).
            const int next = 1 - CastSlot;
            const play_order::Search search = play_order::firstPlayable(
                list.Current, list.count(), repeat || c_.chk_random2->isChecked(), [&](int index, QString& reason) {
                    const QByteArray file = fileNameToBytes(list.Paths.value(index));
                    CastStreams[next] = a.BASS_StreamCreateFile(false, file.constData(), 0, 0, 0);
                    if (CastStreams[next] == 0) reason = play_order::openFailureReason(a.BASS_ErrorGetCode());
                    return CastStreams[next] != 0;
                });
            for (const play_order::Skip& skip : search.skipped) reportSkip(list.Paths.value(skip.index), skip.reason);
            if (search.found < 0) {
                trackChanging_ = false;
                if (search.wholePassFailed) {
                    // Nothing in the list can be played: the cast ends, and
                    // the box comes after the stop.
                    list.highlight(list.Current);
                    StopCastBroadcast(true);
                    p_.dialogs.messageBox(nullptr, QStringLiteral("Can't start Play Channel"),
                                          QStringLiteral("Error"), Dialogs::Icon::None, Dialogs::Buttons::Ok);
                } else {
                    // The entries up to the list's end were all skipped: the
                    // list has played through, and ends as below.
                    list.Current = 0;
                    list.highlight(0);
                    stopCastAndLocalServer();
                }
                return;
            }
            list.Current = search.found;
            list.highlight(list.Current);
            emit trackStarted(2, list.Current);
            const QString path = list.Paths.value(list.Current);
            // The encoder moves to the new stream. While the cast is being
            // re-established there is no encoder to move: the next attempt takes the stream playing then.
            if (reconnecting_) {
                // An attempt's encoder waiting for its login comes along.
                qCInfo(lcCast) << "track change while reconnecting:" << shownFileName(path);
                if (connectingEncoder_) a.BASS_Encode_SetChannel(connectingEncoder_, CastStreams[next]);
            } else if (!a.BASS_Encode_SetChannel(CastEncoder, CastStreams[next])) {
                const quint64 run = run_.current();
                p_.dialogs.messageBox(p_.owner,
                                      QStringLiteral("Error =") + QString::number(a.BASS_ErrorGetCode()) +
                                          QStringLiteral(". File ") + shownFileName(path),
                                      kAppTitle, Dialogs::Icon::None, Dialogs::Buttons::Ok);
                // The box waits for the user while events run: a stop in the
                // meantime (the shutdown, a termination signal) has freed the
                // streams, and this tick has nothing left to do.
                if (isLate(run)) {
                    trackChanging_ = false;
                    return;
                }
            }
            if (const float gain = p_.tracks.gainFor(path); gain != 1.0f) a.setStreamGain(CastStreams[next], gain);
            // The new track plays (silently here), the old one goes.
            a.BASS_ChannelPlay(CastStreams[next], true);
            a.BASS_StreamFree(CastStreams[CastSlot]);
            CastSlot = std::uint8_t(next);
            a.BASS_ChannelSetAttribute(CastStreams[next], BASS_ATTRIB_VOL, 0.0f);
            setTrackTitle(trackTitleOf(list.Current));
            // The play position moves on: a random line, or the next one,
            // back to the top at the end when the list repeats.
            if (c_.chk_random2->isChecked())
                list.Current = p_.randomIndex(list.count());
            else
                list.Current = list.Current + 1;
            if (repeat && list.Current == list.count()) list.Current = 0;
            p_.tracks.lookAheadFrom(list.Paths, list.Current);
            trackChanging_ = false;
            timer_.start();
        } else {
            // The list has played through: the cast stops at its top, as the
            // Stop button stops it (the local server with it).
            list.Current = 0;
            list.highlight(0);
            stopCastAndLocalServer();
        }
    }
    // Every 10 s the server is asked for its listeners. Polls belong to a running cast: after the stop above there is none.
    if (CastTicks % 100 == 0 && isRunning() && !reconnecting_) startPoll();
}


void CastBroadcast::reportSkip(const QString& file, const QString& reason)
{
    qCWarning(lcCast).noquote() << "skipped" << shownFileName(file) << "-" << reason;
    CastListenerLog.add(play_order::skipLogLine(QDateTime::currentDateTime(), file, reason));
    // Told once per file and cast (see the server broadcast).
    if (!announcedSkips_.contains(file)) {
        announcedSkips_.insert(file);
        emit entrySkipped(file, reason);
    }
}
