#include "server_broadcast/ServerBroadcast.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSignalBlocker>

#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/MainThread.h"
#include "ui/StatusBar.h"
#include "ui/StringList.h"
#include "ui/TextFile.h"
#include "ui/PlayOrder.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "ui/TypedText.h"
#include "server_broadcast/ClientLog.h"
#include "util/FileNames.h"
#include "util/LogTime.h"

Q_LOGGING_CATEGORY(lcServer, "orvane.server")

using namespace audio;

namespace {

constexpr int kMaxPlayedSongs = 20;

QString clientCountText(DWORD count) { return QStringLiteral("Server Clients Number : %1").arg(count); }

std::int64_t monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

}  // namespace

ServerBroadcast::ServerBroadcast(Parts parts, QObject* parent) : QObject(parent), p_(std::move(parts)), nowMs_(monotonicMs)
{
    // The client count in the status bar follows the log.
    ServerClientLog.OnChange = [this] { UpdateServerClientCount(); };
    Timer1.setInterval(kTickMs);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    const Controls& c = p_.controls;
    connect(&Timer1, &QTimer::timeout, this, guarded(p_.dialogs, p_.window, [this] { Timer1Timer(&Timer1); }));
    connect(c.Bstart, &QPushButton::clicked, this, guarded(p_.dialogs, p_.window, [this] { BstartClick(p_.controls.Bstart); }));
    // A title typed while on the air goes to the listeners once the typing
    // settles, not one caption per key; one the loop sets goes at once.
    artistTyped_ = new TypedText(c.Etitle, guarded(p_.dialogs, p_.window, [this] { EcaptionChange(p_.controls.Etitle); }),
                                 this);
    captionTyped_ = new TypedText(
        c.Ecaption, guarded(p_.dialogs, p_.window, [this] { EcaptionChange(p_.controls.Ecaption); }), this);
    connect(&p_.playList, &QListWidget::itemDoubleClicked, this,
            guarded(p_.dialogs, p_.window, [this] { PlayList1DblClick(&p_.playList); }));
}

ServerBroadcast::~ServerBroadcast()
{
    // The shutdown has stopped the broadcast; this only makes sure no notice
    // can reach a destroyed object.
    if (ServerEncoder) p_.audio.BASS_WMA_EncodeClose(ServerEncoder);
}

bool ServerBroadcast::isRunning() const { return running_; }

void ServerBroadcast::setRunning(bool running)
{
    running_ = running;
    // The caption follows the state; nobody reads it back.
    p_.controls.Bstart->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
}

QString ServerBroadcast::path(const char* name) const { return p_.programFolder + QLatin1String(name); }

QString ServerBroadcast::broadcastTitle() const
{
    const QString artist = p_.controls.Etitle->text();
    const QString title = p_.controls.Ecaption->text();
    if (artist.isEmpty()) return title;
    return artist + QStringLiteral(" - ") + title;
}

// ------------------------------------------------------------ start and stop

void ServerBroadcast::BstartClick(QObject*)
{
    // Running means an open encoder: between two tracks no stream is active,
    // but the server is, and a click then must stop it, not open a second one.
    if (ServerEncoder != 0 || p_.audio.BASS_ChannelIsActive(ServerStream) != 0) {
        const DWORD clients = p_.audio.BASS_WMA_EncodeGetClients(ServerEncoder);
        if (clients != 0) {
            const Dialogs::Answer answer = p_.dialogs.messageBox(
                p_.window, QStringLiteral("Are yor sure? Some Clients Connected to Server!"), QStringLiteral("Confirm"),
                Dialogs::Icon::Question, Dialogs::Buttons::YesNo);
            if (answer != Dialogs::Answer::Yes) return;
        }
        StopServerBroadcast();
        p_.StBar.setPanelText(0, clientCountText(0));
        return;
    }
    // Nothing to play: say so rather than do nothing at all.
    if (p_.playList.count() == 0)
        throw UserError(QStringLiteral("The play list is empty: add tracks with \">>\" or \"+\" first"));
    StartServerBroadcast();
}

void ServerBroadcast::StartServerBroadcast()
{
    if (ServerEncoder != 0) return;  // already open

    // A running cast is left alone.
    const int port = strToInt(p_.controls.Eport->text());
    const int bitrate = strToInt(p_.controls.CBrates->currentText());

    ServerEncoder = p_.audio.BASS_WMA_EncodeOpenNetwork(44100, 2, BASS_WMA_ENCODE_SCRIPT, DWORD(bitrate), DWORD(port), 10);
    if (ServerEncoder == 0) {
        const int code = p_.audio.BASS_ErrorGetCode();
        p_.dialogs.messageBox(nullptr,
                              withReason(QStringLiteral("Can't initialize encoding, Error = %1").arg(code),
                                         p_.audio.lastErrorDetail()),
                              QStringLiteral("Error"), Dialogs::Icon::None, Dialogs::Buttons::Ok);
        return;
    }

    p_.audio.BASS_WMA_EncodeSetTag(ServerEncoder, "Title", p_.controls.Etitle->text().toUtf8().constData(),
                                   BASS_WMA_TAG_ANSI);
    if (port == 0) showChosenPort();
    {
        std::lock_guard lock(noticeMutex_);
        notices_.clear();
    }
    run_.begin();
    run_.listenTo(ServerEncoder);
    p_.audio.BASS_WMA_EncodeSetNotify(ServerEncoder, &ServerBroadcast::ServerClientNotify, this);

    setRunning(true);
    lockServerFields(true);

    FeedTicks = 0;
    pacer_.reset();
    playedSongsErrorShown_ = false;
    announcedSkips_.clear();
    Timer1.start();
}

void ServerBroadcast::showChosenPort()
{
    // With port 0 the system picks a free port: the field and the log show
    // it while the broadcast is on air, so that listeners can be told where
    // to tune in. The stop puts the 0 back.
    const DWORD bound = p_.audio.BASS_WMA_EncodeGetPort(ServerEncoder);
    if (bound == DWORD(-1) || bound == 0) return;
    p_.controls.Eport->setText(QString::number(bound));
    chosenPortShown_ = true;
    qCInfo(lcServer) << "on air on port" << bound << "(chosen by the system)";
    ServerClientLog.add(logTimestamp(QDateTime::currentDateTime()) +
                           QStringLiteral("   On air on port %1 (chosen by the system for port 0)").arg(bound));
}

void ServerBroadcast::StopServerBroadcast()
{
    Timer1.stop();

    p_.audio.BASS_StreamFree(ServerStream);
    ServerStream = 0;
    p_.audio.BASS_WMA_EncodeClose(ServerEncoder);
    ServerEncoder = 0;

    TTrackListBox& list = p_.playList;
    if (list.Current > 0) --list.Current;

    p_.StBar.setPanelText(0, clientCountText(0));
    setRunning(false);
    if (chosenPortShown_) p_.controls.Eport->setText(QStringLiteral("0"));
    chosenPortShown_ = false;
    lockServerFields(false);
    // Nothing is on the air: the Title box is cleared as the cast's is (the
    // closed server takes no caption), and nothing typed waits to go out.
    artistTyped_->cancel();
    captionTyped_->cancel();
    {
        const QSignalBlocker quiet(p_.controls.Ecaption);
        p_.controls.Ecaption->clear();
    }

    // No notice comes after the close: what the server raised before it is
    // logged now, ahead of the close-out, and nothing of this broadcast
    // arrives later.
    applyClientNotices();
    run_.begin();
    client_log::closeOut(ServerClientLog, ServerClients, QDateTime::currentDateTime());

    PlayedSongs.clear();
    const QString playedSongs = path("/PlayedSongs.txt");
    if (QFile::exists(playedSongs)) QFile::remove(playedSongs);

    client_log::writeOut(ServerClientLog, path("/Clients.txt"));
}

void ServerBroadcast::lockServerFields(bool locked)
{
    // Locked fields are painted in the style's button colour; freed ones
    // take the style's own colours again.
    for (QWidget* field : {static_cast<QWidget*>(p_.controls.CBrates), static_cast<QWidget*>(p_.controls.Eport)}) {
        field->setEnabled(!locked);
        if (!locked) {
            field->setPalette(QPalette());
            continue;
        }
        QPalette palette = field->palette();
        const QColor colour = QApplication::palette(field).color(QPalette::Button);
        palette.setColor(QPalette::Base, colour);
        palette.setColor(QPalette::Disabled, QPalette::Base, colour);
        field->setPalette(palette);
    }
}

void ServerBroadcast::UpdateServerClientCount()
{
    const DWORD count = ServerEncoder ? p_.audio.BASS_WMA_EncodeGetClients(ServerEncoder) : 0;
    p_.StBar.setPanelText(0, clientCountText(count));
}

void ServerBroadcast::PlayList1DblClick(QObject*)
{
    TTrackListBox& list = p_.playList;
    // With no line selected the broadcast starts at the top.
    list.Current = std::max(0, list.highlightedIndex());
    if (!isRunning()) p_.controls.Bstart->click();
}

// ------------------------------------------------------------ the loop

void ServerBroadcast::Timer1Timer(QObject*)
{
    if (p_.playList.count() == 0) return;
    if (ServerStream != 0 && p_.audio.BASS_ChannelIsActive(ServerStream) != 0)
        feed();
    else
        startNextTrack();
}

void ServerBroadcast::feed()
{
    const std::int64_t due = pacer_.bytesDue(nowMs_(), kFeedBytes);
    if (due > 0) {
        const DWORD n = p_.audio.BASS_ChannelGetData(ServerStream, buffer_.data(), DWORD(due));
        if (n == BASS_DATA_ERROR) {
            // A stream that cannot be read any further is done: the next tick
            // starts the next entry instead of feeding nothing forever.
            qCWarning(lcServer) << "read failed, error" << p_.audio.BASS_ErrorGetCode() << "; track ended";
            p_.audio.BASS_StreamFree(ServerStream);
            ServerStream = 0;
        } else if (n > 0) {
            p_.audio.BASS_WMA_EncodeWrite(ServerEncoder, buffer_.data(), n);
            pacer_.fed(n);
        }
    }
    ++FeedTicks;
    if (FeedTicks % kCaptionEveryTicks == 0)
        p_.audio.BASS_WMA_EncodeSetTag(ServerEncoder, "Caption", broadcastTitle().toUtf8().constData(),
                                       BASS_WMA_TAG_ANSI);
}

void ServerBroadcast::startNextTrack()
{
    TTrackListBox& list = p_.playList;
    const bool repeat = p_.controls.ChBrepeat->isChecked();
    // Repeat ticked while the last entry played (or a list that got shorter
    // meanwhile): the list goes on from the top instead of ending.
    if (repeat && list.count() > 0 && list.Current >= list.count()) list.Current = 0;
    if (list.Current >= list.count() || list.Current < 0) {
        // The list has played through. The audio fed last is still on its
        // way (the feed runs ahead of real time): the server closes once it
        // has played out, so listeners hear the last track to its end.
        if (ServerStream != 0 && pacer_.aheadMs(nowMs_()) > -kPlayOutMarginMs) return;
        list.Current = 0;
        list.highlight(0);
        StopServerBroadcast();
        return;
    }

    Timer1.stop();

    // An entry that does not open is skipped and told about, and the next
    // one is tried at once: the feed runs ahead of real time, so listeners
    // hear the next track follow without a gap. After a skip the search goes
    // on in list order (around the end with Repeat or Random), so that one
    // pass tries every entry once.
    HSTREAM opened = 0;
    const play_order::Search search = play_order::firstPlayable(
        list.Current, list.count(), repeat || p_.controls.chk_random1->isChecked(), [&](int index, QString& reason) {
            const QByteArray file = fileNameToBytes(list.Paths.at(index));
            opened = p_.audio.BASS_StreamCreateFile(false, file.constData(), 0, 0, BASS_STREAM_DECODE);
            if (opened == 0) reason = play_order::openFailureReason(p_.audio.BASS_ErrorGetCode());
            return opened != 0;
        });
    for (const play_order::Skip& skip : search.skipped) reportSkip(list.Paths.at(skip.index), skip.reason);
    if (search.found < 0) {
        if (search.wholePassFailed) {
            // Nothing in the list can be played: the broadcast ends, and the
            // box comes after the stop, so that no listener waits on it.
            list.highlight(list.Current);
            StopServerBroadcast();
            p_.dialogs.messageBox(nullptr, QStringLiteral("Can't start Play Channel"), QStringLiteral("Error"),
                                  Dialogs::Icon::None, Dialogs::Buttons::Ok);
            return;
        }
        // The entries up to the list's end were all skipped: the list has
        // played through, and the next tick ends it once the audio fed last
        // has played out.
        list.Current = list.count();
        Timer1.start();
        return;
    }
    list.Current = search.found;
    list.highlight(list.Current);
    emit trackStarted(1, list.Current);

    p_.audio.BASS_StreamFree(ServerStream);
    ServerStream = opened;
    // Even loudness: one gain for the whole track, set before any sample is read.
    const QString path = list.Paths.at(list.Current);
    if (const float gain = p_.tracks.gainFor(path); gain != 1.0f) p_.audio.setStreamGain(ServerStream, gain);
    p_.audio.BASS_ChannelPlay(ServerStream, true);

    const QString tagTitle = p_.tracks.titleFor(path);
    p_.controls.Ecaption->setText(tagTitle.isEmpty() ? withoutExtension(list.item(list.Current)->text()) : tagTitle);

    PlayedSongs.insert(0, broadcastTitle());
    if (PlayedSongs.count() > kMaxPlayedSongs) PlayedSongs.removeLast();
    savePlayedSongs();

    if (p_.controls.chk_random1->isChecked())
        list.Current = p_.randomIndex(list.count());
    else
        ++list.Current;
    if (repeat && list.Current == list.count()) list.Current = 0;
    p_.tracks.lookAheadFrom(list.Paths, list.Current);

    Timer1.start();
}

void ServerBroadcast::reportSkip(const QString& file, const QString& reason)
{
    qCWarning(lcServer).noquote() << "skipped" << shownFileName(file) << "-" << reason;
    ServerClientLog.add(play_order::skipLogLine(QDateTime::currentDateTime(), file, reason));
    // Told once per file and broadcast: a repeating list with a bad entry
    // logs it at every pass but does not raise a balloon every few minutes.
    if (!announcedSkips_.contains(file)) {
        announcedSkips_.insert(file);
        emit entrySkipped(file, reason);
    }
}

void ServerBroadcast::savePlayedSongs()
{
    const QString file = path("/PlayedSongs.txt");
    if (writeFileAtomically(file, joinLines(PlayedSongs.lines()))) return;
    // The broadcast goes on: the list of played titles is a courtesy to the
    // listeners' web page, the audio is what they came for. Said once per
    // broadcast, after the tick, so that the box never holds the feed.
    qCWarning(lcServer) << "cannot write" << file;
    if (playedSongsErrorShown_) return;
    playedSongsErrorShown_ = true;
    QTimer::singleShot(0, this, guarded(p_.dialogs, p_.window, [file] { throwCannotCreate(file); }));
}

void ServerBroadcast::EcaptionChange(QObject*)
{
    p_.audio.BASS_WMA_EncodeSetTag(ServerEncoder, "Caption", broadcastTitle().toUtf8().constData(), BASS_WMA_TAG_ANSI);
}

// ------------------------------------------------------------ client notices

void ServerBroadcast::ServerClientNotify(HWMENCODE handle, int connect, const char* ip, void* user)
{
    auto* self = static_cast<ServerBroadcast*>(user);
    {
        std::lock_guard lock(self->noticeMutex_);
        self->notices_.push_back({handle, connect != 0, QString::fromUtf8(ip ? ip : "")});
    }
    postToMainThread(self, [self] { self->applyClientNotices(); });
}

void ServerBroadcast::applyClientNotices()
{
    std::deque<ClientNotice> pending;
    {
        std::lock_guard lock(noticeMutex_);
        pending.swap(notices_);
    }
    for (const ClientNotice& notice : pending) {
        if (run_.isLateNotice(notice.handle)) continue;  // a stopped broadcast's
        const QDateTime now = QDateTime::currentDateTime();
        if (notice.connect)
            client_log::clientConnected(ServerClientLog, ServerClients, notice.address, now);
        else
            client_log::clientDisconnected(ServerClientLog, ServerClients, notice.address, now);
    }
}
