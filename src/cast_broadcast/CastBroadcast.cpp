#include "cast_broadcast/CastBroadcast.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPalette>
#include <QPushButton>
#include <thread>

#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/MainThread.h"
#include "ui/StatusBar.h"
#include "ui/StringList.h"
#include "ui/TextFile.h"
#include "cast_broadcast/ListenerStats.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "util/FileNames.h"

Q_LOGGING_CATEGORY(lcCast, "orvane.cast")

using namespace audio;

namespace {

const QString kStart = QStringLiteral("Start");
const QString kStop = QStringLiteral("Stop");
const QString kAppTitle = QStringLiteral("Orvane");

QString countPanelText(int count) { return QStringLiteral("SHOUDCast Clients Number : %1").arg(count); }

QString clockNow() { return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")); }

// Host and port of a server text ("host:port", "host:port/mount", with or
// without "http://"); false when it names none.
bool serverHostPort(QString text, QString& host, int& port)
{
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) text = text.mid(7);
    const qsizetype slash = text.indexOf(u'/');
    if (slash >= 0) text = text.left(slash);
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0) return false;
    bool ok = false;
    port = text.mid(colon + 1).toInt(&ok);
    host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    return ok && port > 0 && port < 65536;
}

bool isLoopback(const QString& host)
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1");
}

// Whether a socket of this machine listens on the port, read from the
// kernel's tables: a server on this machine is not disturbed by a probing
// connection (Icecast may crash on one in its first moments).
bool listensHere(int port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) continue;
        f.readLine();  // the heading
        for (QByteArray line = f.readLine(); !line.isEmpty(); line = f.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 4 || fields[3] != "0A") continue;  // LISTEN
            const QByteArray local = fields[1];
            bool ok = false;
            if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok) return true;
        }
    }
    return false;
}

// The local server of a server text takes sources: its listen port and, for
// the SHOUTcast form (no mount), the source port after it.
bool localServerListens(const QString& text, const QString& host, int port)
{
    Q_UNUSED(host);
    QString rest = text;
    if (rest.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) rest = rest.mid(7);
    const bool mount = rest.contains(u'/');
    return listensHere(port) && (mount || listensHere(port + 1));
}

}  // namespace

CastBroadcast::CastBroadcast(CastParts parts, QObject* parent)
    : QObject(parent), p_(std::move(parts)), c_(p_.controls)
{
    timer_.setObjectName(QStringLiteral("Timer"));
    timer_.setInterval(100);
    timer_.setSingleShot(false);
    pollPool_.setMaxThreadCount(1);

    Dialogs& d = p_.dialogs;
    QWidget* w = p_.owner;
    connect(&timer_, &QTimer::timeout, this, guarded(d, w, [this] { TimerTimer(); }));
    connect(c_.btn_start, &QPushButton::clicked, this, guarded(d, w, [this] { btn_startClick(); }));
    connect(c_.ed_TrackTitle, &QLineEdit::textChanged, this, guarded(d, w, [this] { ed_TrackTitleChange(); }));
    connect(c_.ed_Artist, &QLineEdit::textChanged, this, guarded(d, w, [this] { sendTitle(); }));
    connect(&p_.playList2, &QListWidget::itemDoubleClicked, this, guarded(d, w, [this] { PlayList2DblClick(); }));
    connect(c_.chk_AutoReconnect, &QCheckBox::toggled, this, guarded(d, w, [this] { chk_AutoReconnectClick(); }));
}

CastBroadcast::~CastBroadcast()
{
    // A poll still running posts to this object: wait for it (each request
    // ends within its time-out).
    ++run_;
    pollPool_.waitForDone();
}

// ------------------------------------------------------------------ state

bool CastBroadcast::isRunning() const { return running_; }

void CastBroadcast::setRunning(bool running)
{
    running_ = running;
    // The caption follows the state; nobody reads it back.
    c_.btn_start->setText(running ? kStop : kStart);
}

bool CastBroadcast::isEncoderActive() { return p_.audio.BASS_Encode_IsActive(CastEncoder) != 0; }

QString CastBroadcast::lameCommandLine(int bitrate)
{
    return QStringLiteral("lame -r -x -s 44100 -b %1 -").arg(bitrate);
}

int CastBroadcast::bitrate() const
{
    if (c_.cb_Bitrate->currentIndex() < 0) return 128;
    bool ok = false;
    const int value = c_.cb_Bitrate->currentText().toInt(&ok);
    return ok ? value : 128;
}

void CastBroadcast::setConnectionFieldsEnabled(bool enabled)
{
    const std::array<QWidget*, 8> fields{c_.ed_server, c_.ed_Password, c_.ed_Name,    c_.ed_genre,
                                         c_.ed_url,    c_.ed_desc,     c_.chk_public, c_.cb_Bitrate};
    for (QWidget* field : fields) field->setEnabled(enabled);
}

QString CastBroadcast::trackTitleOf(int index) const
{
    QListWidgetItem* item = p_.playList2.item(index);
    return item ? withoutExtension(item->text()) : QString();
}

bool CastBroadcast::castInit(HENCODE encoder)
{
    return p_.audio.BASS_Encode_CastInit(
        encoder, c_.ed_server->text().toUtf8().constData(), c_.ed_Password->text().toUtf8().constData(), "audio/mpeg",
        c_.ed_Name->text().toUtf8().constData(), c_.ed_url->text().toUtf8().constData(),
        c_.ed_genre->text().toUtf8().constData(), c_.ed_desc->text().toUtf8().constData(), nullptr, DWORD(bitrate()),
        c_.chk_public->isChecked());
}

// ------------------------------------------------------------------ button

void CastBroadcast::btn_startClick()
{
    if (p_.playList2.count() == 0) return;
    if (p_.audio.BASS_ChannelIsActive(CastStreams[0]) != 0 || p_.audio.BASS_ChannelIsActive(CastStreams[1]) != 0) {
        StopCastBroadcast(true);
        if (!p_.localServer.StopShoutcastServer())
            p_.dialogs.messageBox(p_.owner, QStringLiteral("Can't Stop SHOUTcast server!"), kAppTitle,
                                  Dialogs::Icon::None, Dialogs::Buttons::Ok);
        p_.StBar.setPanelText(1, countPanelText(0));
        return;
    }
    const qint64 before = p_.localServer.ShoutcastProcess();
    if (!p_.localServer.StartShoutcastServer()) {
        p_.dialogs.messageBox(p_.owner, QStringLiteral("Can't Start SHOUTcast server!"), kAppTitle,
                              Dialogs::Icon::None, Dialogs::Buttons::Ok);
        return;
    }
    // A server started just now needs a moment before it takes a source.
    if (p_.localServer.ShoutcastProcess() != 0 && p_.localServer.ShoutcastProcess() != before) waitForLocalServer();
    StartCastBroadcast();
}

void CastBroadcast::waitForLocalServer()
{
    QString host;
    int port = 0;
    if (localServerWaitMs_ <= 0 || !serverHostPort(c_.ed_server->text(), host, port) || !isLoopback(host)) return;
    QElapsedTimer waited;
    waited.start();
    while (!localServerListens(c_.ed_server->text(), host, port)) {
        if (waited.elapsed() >= localServerWaitMs_) {
            qCWarning(lcCast) << "the local server does not answer on" << host << port << "yet";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool CastBroadcast::localServerAnswers() const
{
    QString host;
    int port = 0;
    // Only a server on this machine is ours to judge.
    if (!serverHostPort(c_.ed_server->text(), host, port) || !isLoopback(host)) return true;
    return localServerListens(c_.ed_server->text(), host, port);
}

// ------------------------------------------------------------------ start

void CastBroadcast::StartCastBroadcast()
{
    TTrackListBox& list = p_.playList2;
    AudioLibrary& a = p_.audio;
    ++run_;
    reconnecting_ = false;
    reconnectAttempts_ = 0;
    p_.StBar.setPanelToolTip(1, QString());

    // 1.
    const int selected = list.highlightedIndex();
    if (selected >= 0) list.Current = selected;
    // 2. (Handles never used are 0: nothing to free there.)
    if (CastStreams[0]) a.BASS_StreamFree(CastStreams[0]);
    if (CastStreams[1]) a.BASS_StreamFree(CastStreams[1]);
    if (CastEncoder) a.BASS_Encode_Stop(CastEncoder);
    // 3. (A play position past the end, left by a list that shrank, opens
    // nothing and fails here.)
    const QString path = list.Current >= 0 && list.Current < list.Paths.size() ? list.Paths.at(list.Current) : QString();
    const QByteArray file = fileNameToBytes(path);
    CastStreams[0] = a.BASS_StreamCreateFile(false, file.constData(), 0, 0, 0);
    if (CastStreams[0] == 0) {
        p_.showAudioError(QStringLiteral("Couldn't start decoding!"));
        leaveStopped();
        return;
    }
    // 4., 5., 6.
    const int rate = bitrate();
    CastEncoder = a.BASS_Encode_Start(CastStreams[0], lameCommandLine(rate).toUtf8().constData(), EncoderFlags);
    // 7.
    if (CastEncoder == 0) {
        p_.showAudioError(QStringLiteral("Couldn't start encoding...\nMake sure LAME.EXE is in the same\n"
                                         "direcory as this CAST.EXE."));
        a.BASS_ChannelStop(CastStreams[0]);
        // Freed too: with the slot cleared nothing else would ever free it.
        a.BASS_StreamFree(CastStreams[0]);
        CastStreams[0] = 0;
        leaveStopped();
        return;
    }
    // 8.
    if (!castInit(CastEncoder)) {
        p_.showAudioError(QStringLiteral("Couldn't setup connection with server"));
        a.BASS_ChannelStop(CastStreams[0]);
        // Freeing the stream ends the unconnected LAME with it; the handle
        // stays in CastEncoder until the next start or stop.
        a.BASS_StreamFree(CastStreams[0]);
        CastStreams[0] = 0;
        leaveStopped();
        return;
    }
    // 9.
    a.BASS_ChannelPlay(CastStreams[0], true);
    CastSlot = 0;
    a.BASS_ChannelSetAttribute(CastStreams[0], BASS_ATTRIB_VOL, 0.0f);
    // The first track's title goes out once, changed or not.
    setTrackTitle(trackTitleOf(list.Current), true);
    list.Current = list.Current + 1;
    setRunning(true);
    setConnectionFieldsEnabled(false);
    c_.ed_TrackTitle->setEnabled(true);
    QPalette palette = c_.ed_TrackTitle->palette();
    palette.setColor(QPalette::Base, Qt::white);
    c_.ed_TrackTitle->setPalette(palette);
    // 13.
    CastTicks = 0;
    timer_.start();
    // 14.
    a.BASS_Encode_SetNotify(CastEncoder, &CastBroadcast::CastEncoderNotifyProc, this);
}

void CastBroadcast::leaveStopped()
{
    // A start that fails leaves the cast stopped, also one that came while
    // the caption still read "Stop" (at a track's end): no loop ticks on
    // without a stream, and the fields are free again.
    timer_.stop();
    setRunning(false);
    setConnectionFieldsEnabled(true);
}

// ------------------------------------------------------------------ stop

void CastBroadcast::StopCastBroadcast(bool saveListenerLog)
{
    AudioLibrary& a = p_.audio;
    // 1.
    timer_.stop();
    ++run_;
    if (reconnecting_) endReconnect(QStringLiteral("the cast was stopped"));
    // 2. (A stop while stopped has nothing to free.)
    if (CastStreams[0]) a.BASS_StreamFree(CastStreams[0]);
    CastStreams[0] = 0;
    if (CastStreams[1]) a.BASS_StreamFree(CastStreams[1]);
    CastStreams[1] = 0;
    if (CastEncoder) a.BASS_Encode_Stop(CastEncoder);
    CastEncoder = 0;
    // 3.
    if (p_.playList2.Current > 0) --p_.playList2.Current;
    setRunning(false);
    setConnectionFieldsEnabled(true);
    // 5.
    UpdateCastListeners(QString(), 0);
    // 6.
    if (saveListenerLog) {
        const QString file = p_.programFolder + QStringLiteral("/ClientsSHC.txt");
        const bool existed = QFile::exists(file);
        if (!appendTextLines(file, p_.CastListenerLog.lines())) {
            if (existed) throwCannotOpen(file);
            throwCannotCreate(file);
        }
        p_.CastListenerLog.clear();
    }
    setTrackTitle(QString());
}

// ------------------------------------------------------------------ title, list

void CastBroadcast::ed_TrackTitleChange()
{
    // The user (or the loader) typed into the box: the box's text is the title.
    trackTitle_ = c_.ed_TrackTitle->text();
    sendTitle();
}

void CastBroadcast::setTrackTitle(const QString& title, bool alwaysSend)
{
    const bool changed = title != trackTitle_;
    trackTitle_ = title;
    {
        // The box shows the value; its change handler is for the user's edits.
        const QSignalBlocker quiet(c_.ed_TrackTitle);
        c_.ed_TrackTitle->setText(title);
    }
    if (changed || alwaysSend) sendTitle();
}

void CastBroadcast::sendTitle()
{
    const QString artist = c_.ed_Artist->text();
    const QString title = artist.isEmpty() ? trackTitle_ : artist + QStringLiteral(" - ") + trackTitle_;
    p_.audio.BASS_Encode_CastSetTitle(CastEncoder, title.toUtf8().constData(), nullptr);
}

void CastBroadcast::PlayList2DblClick()
{
    const int selected = p_.playList2.highlightedIndex();
    // Only a line can be double-clicked; with none selected there is no
    // entry to go to.
    if (selected < 0) return;
    p_.playList2.Current = selected;
    if (!isRunning()) c_.btn_start->click();
}

// ------------------------------------------------------------------ loop

void CastBroadcast::TimerTimer()
{
    TTrackListBox& list = p_.playList2;
    AudioLibrary& a = p_.audio;
    // 1.
    ++CastTicks;
    // 2.
    if (a.BASS_ChannelIsActive(CastStreams[0]) == 0 && a.BASS_ChannelIsActive(CastStreams[1]) == 0) {
        if (list.count() > list.Current) {
            // 2.1.1
            timer_.stop();
            trackChanging_ = true;
            // 2.1.2
            list.highlight(list.Current);
            emit trackStarted(2, list.Current);
            // 2.1.3
            const int next = 1 - CastSlot;
            const QString path = list.Paths.value(list.Current);
            CastStreams[next] = a.BASS_StreamCreateFile(false, fileNameToBytes(path).constData(), 0, 0, 0);
            // 2.1.4
            if (CastStreams[next] == 0) {
                trackChanging_ = false;
                p_.dialogs.messageBox(nullptr, QStringLiteral("Can't start Play Channel"), QStringLiteral("Error"),
                                      Dialogs::Icon::None, Dialogs::Buttons::Ok);
                StopCastBroadcast(true);
                return;
            }
            // 2.1.5 While the cast is being re-established there is no
            // encoder to move: the next attempt takes the stream playing then.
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
            // 2.1.6 - 2.1.9
            a.BASS_ChannelPlay(CastStreams[next], true);
            a.BASS_StreamFree(CastStreams[CastSlot]);
            CastSlot = std::uint8_t(next);
            a.BASS_ChannelSetAttribute(CastStreams[next], BASS_ATTRIB_VOL, 0.0f);
            // 2.1.10
            setTrackTitle(trackTitleOf(list.Current));
            // 2.1.11, 2.1.12
            if (c_.chk_random2->isChecked())
                list.Current = p_.randomIndex(list.count());
            else
                list.Current = list.Current + 1;
            if (c_.chk_repeat->isChecked() && list.Current == list.count()) list.Current = 0;
            trackChanging_ = false;
            // 2.1.13
            timer_.start();
        } else {
            // 2.2
            list.Current = 0;
            list.highlight(0);
            StopCastBroadcast(true);
        }
    }
    // 3. Polls belong to a running cast: after the stop above there is none.
    if (CastTicks % 100 == 0 && isRunning()) startPoll();
}

// ------------------------------------------------------------------ statistics

void CastBroadcast::startPoll()
{
    // One at a time: a server that is slow to answer skips a poll.
    if (pollInFlight_) return;
    pollInFlight_ = true;
    const quint64 run = run_;
    const HENCODE encoder = CastEncoder;
    AudioLibrary* audio = &p_.audio;
    pollPool_.start([this, audio, encoder, run] {
        PollResult result;
        std::optional<std::string> reply = audio->BASS_Encode_CastGetStats(encoder, BASS_ENCODE_STATS_ICE, nullptr);
        if (reply && !reply->empty()) {
            result.icecast = true;
            result.reply = QString::fromUtf8(*reply);
        } else {
            reply = audio->BASS_Encode_CastGetStats(encoder, BASS_ENCODE_STATS_SHOUT, nullptr);
            if (reply) result.reply = QString::fromUtf8(*reply);
        }
        postToMainThread(this, [this, run, result] {
            pollInFlight_ = false;
            // A result for a cast that has been stopped since is dropped.
            if (run != run_) return;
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
        if (count > 0 || !p_.CastListeners.isEmpty()) UpdateCastListeners(result.reply, count);
    }
    p_.StBar.setPanelText(1, countPanelText(count));
}

void CastBroadcast::UpdateCastListeners(const QString& reply, int count)
{
    ListenerStats::compareListeners(ListenerStats::shoutcastListeners(reply, count), p_.CastListeners,
                                    p_.CastListenerLog, QDateTime::currentDateTime());
}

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
    if (encoder == 0 || encoder != CastEncoder) return;
    if (status >= 0x10000) return;
    if (!p_.AutoReconnect) {
        pendingBoxes_.push_back(status == BASS_ENCODE_NOTIFY_CAST ? QStringLiteral("The server connection died!")
                                                                  : QStringLiteral("The encoder died!"));
        showNoticeBoxes();
        return;
    }
    if (isRunning() && !reconnecting_) beginReconnect(status);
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

void CastBroadcast::chk_AutoReconnectClick()
{
    p_.AutoReconnect = c_.chk_AutoReconnect->isChecked();
    if (!p_.AutoReconnect && reconnecting_) giveUpReconnecting(QStringLiteral("Auto-reconnect was turned off"));
}

void CastBroadcast::giveUpReconnecting(const QString& why)
{
    // With Auto-reconnect off, a death is told with its box: the user learns
    // now, as the notice would have told them, that the cast is off the air.
    endReconnect(why);
    pendingBoxes_.push_back(lostStatus_ == BASS_ENCODE_NOTIFY_CAST ? QStringLiteral("The server connection died!")
                                                                   : QStringLiteral("The encoder died!"));
    showNoticeBoxes();
}

// ------------------------------------------------------------------ reconnection

int CastBroadcast::reconnectPause(int attempt)
{
    static constexpr int pauses[] = {1, 2, 3, 5, 8, 13, 21};
    if (attempt < 0) attempt = 0;
    return attempt < int(std::size(pauses)) ? pauses[attempt] : 30;
}

void CastBroadcast::reportReconnect(const QString& text)
{
    p_.StBar.setPanelToolTip(1, text);
    qCWarning(lcCast).noquote() << text;
}

void CastBroadcast::beginReconnect(DWORD status)
{
    reconnecting_ = true;
    reconnectAttempts_ = 0;
    lostAt_ = clockNow();
    lostStatus_ = status;
    lostWhy_ = status == BASS_ENCODE_NOTIFY_CAST ? QStringLiteral("the server connection died")
                                                 : QStringLiteral("the encoder died");
    // The dead encoder goes now; its handle with it, so that no title or
    // statistics request goes to it meanwhile.
    p_.audio.BASS_Encode_Stop(CastEncoder);
    CastEncoder = 0;
    scheduleReconnect();
}

void CastBroadcast::scheduleReconnect()
{
    const int pause = reconnectPause(reconnectAttempts_);
    reportReconnect(QStringLiteral("Cast lost at %1: %2. Reconnecting in %3 s.").arg(lostAt_, lostWhy_).arg(pause));
    const quint64 run = run_;
    QTimer::singleShot(pause * reconnectStepMs_, this, [this, run] {
        runGuarded(p_.dialogs, p_.owner, [&] { reconnectAttempt(run); });
    });
}

void CastBroadcast::endReconnect(const QString& why)
{
    reconnecting_ = false;
    reportReconnect(QStringLiteral("Cast lost at %1: %2. No more attempts: %3.").arg(lostAt_, lostWhy_, why));
}

void CastBroadcast::reconnectAttempt(quint64 run)
{
    if (run != run_ || !reconnecting_) return;
    if (!p_.AutoReconnect) {
        giveUpReconnecting(QStringLiteral("Auto-reconnect is off"));
        return;
    }
    if (trackChanging_) {
        // A track change waits for its box: the attempt follows it.
        QTimer::singleShot(100, this, [this, run] { runGuarded(p_.dialogs, p_.owner, [&] { reconnectAttempt(run); }); });
        return;
    }
    AudioLibrary& a = p_.audio;
    const int attempt = ++reconnectAttempts_;
    const QString at = clockNow();

    QString failure;
    if (p_.localServer.ShoutcastProcess() != 0 && (p_.localServer.ownServerGone() || !localServerAnswers())) {
        // The local server we started is gone, or runs without serving (its
        // Icecast died): it comes back first.
        if (!p_.localServer.ownServerGone()) p_.localServer.StopShoutcastServer();
        if (!p_.localServer.StartShoutcastServer()) {
            failure = QStringLiteral("Can't Start SHOUTcast server!");
        } else {
            waitForLocalServer();
        }
    }
    if (failure.isEmpty()) {
        const HSTREAM playing = CastStreams[CastSlot];
        const HENCODE encoder =
            a.BASS_Encode_Start(playing, lameCommandLine(bitrate()).toUtf8().constData(), EncoderFlags);
        if (encoder == 0) {
            failure = QStringLiteral("Couldn't start encoding (error code %1)").arg(a.BASS_ErrorGetCode());
        } else if (!castInit(encoder)) {
            failure = QStringLiteral("Couldn't setup connection with server (error code %1)").arg(a.BASS_ErrorGetCode());
            a.BASS_Encode_Stop(encoder);
        } else {
            // Back on air. (A stop during the attempt cannot happen: it runs
            // on this thread.)
            CastEncoder = encoder;
            reconnecting_ = false;
            reportReconnect(QStringLiteral("Cast lost at %1: %2. Reconnected at %3 (attempt %4).")
                                .arg(lostAt_, lostWhy_, at)
                                .arg(attempt));
            sendTitle();
            a.BASS_Encode_SetNotify(CastEncoder, &CastBroadcast::CastEncoderNotifyProc, this);
            return;
        }
    }
    const int pause = reconnectPause(attempt);
    reportReconnect(QStringLiteral("Cast lost at %1: %2. Attempt %3 at %4 failed: %5. Next attempt in %6 s.")
                        .arg(lostAt_, lostWhy_)
                        .arg(attempt)
                        .arg(at, failure)
                        .arg(pause));
    QTimer::singleShot(pause * reconnectStepMs_, this, [this, run] {
        runGuarded(p_.dialogs, p_.owner, [&] { reconnectAttempt(run); });
    });
}
