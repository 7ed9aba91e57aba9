// The cast's play loop: every 100 ms, the next track when one has ended.
#include "cast_broadcast/CastBroadcast.h"

#include <QLoggingCategory>
#include <QCheckBox>

#include "cast_broadcast/CastCommon.h"
#include "ui/Dialogs.h"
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
        if (list.count() > list.Current) {
            // No tick while the track changes (a box may wait for the user).
            timer_.stop();
            trackChanging_ = true;
            list.highlight(list.Current);
            emit trackStarted(2, list.Current);
            // The next track opens on the other slot.
            const int next = 1 - CastSlot;
            const QString path = list.Paths.value(list.Current);
            CastStreams[next] = a.BASS_StreamCreateFile(false, fileNameToBytes(path).constData(), 0, 0, 0);
            if (CastStreams[next] == 0) {
                trackChanging_ = false;
                p_.dialogs.messageBox(nullptr, QStringLiteral("Can't start Play Channel"), QStringLiteral("Error"),
                                      Dialogs::Icon::None, Dialogs::Buttons::Ok);
                StopCastBroadcast(true);
                return;
            }
            // The encoder moves to the new stream. While the cast is being
            // re-established there is no encoder to move: the next attempt takes the stream playing then.
            if (reconnecting_) {
                qCInfo(lcCast) << "track change while reconnecting:" << shownFileName(path);
            } else if (!a.BASS_Encode_SetChannel(CastEncoder, CastStreams[next])) {
                const quint64 run = run_;
                p_.dialogs.messageBox(p_.owner,
                                      QStringLiteral("Error =") + QString::number(a.BASS_ErrorGetCode()) +
                                          QStringLiteral(". File ") + shownFileName(path),
                                      kAppTitle, Dialogs::Icon::None, Dialogs::Buttons::Ok);
                // The box waits for the user while events run: a stop in the
                // meantime (the shutdown, a termination signal) has freed the
                // streams, and this tick has nothing left to do.
                if (run != run_) {
                    trackChanging_ = false;
                    return;
                }
            }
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
            if (c_.chk_repeat->isChecked() && list.Current == list.count()) list.Current = 0;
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
    if (CastTicks % 100 == 0 && isRunning()) startPoll();
}

