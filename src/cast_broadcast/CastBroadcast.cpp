#include "cast_broadcast/CastBroadcast.h"
#include "cast_broadcast/CastCommon.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPalette>
#include <QPushButton>
#include <exception>

#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/MainThread.h"
#include "ui/StatusBar.h"
#include "ui/StringList.h"
#include "ui/TextFile.h"
#include "cast_broadcast/ListenerStats.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "ui/PlayOrder.h"
#include "util/LocalServer.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "ui/TypedText.h"
#include "util/FileNames.h"

Q_LOGGING_CATEGORY(lcCast, "orvane.cast")

const QString cast_common::kAppTitle = QStringLiteral("Orvane");

QString cast_common::countPanelText(int count) { return QStringLiteral("SHOUDCast Clients Number : %1").arg(count); }

QString cast_common::clockNow() { return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")); }

using namespace audio;
using namespace cast_common;

namespace {

const QString kStart = QStringLiteral("Start");
const QString kStop = QStringLiteral("Stop");

}  // namespace

CastBroadcast::CastBroadcast(CastParts parts, QObject* parent)
    : QObject(parent), p_(std::move(parts)), c_(p_.controls)
{
    timer_.setObjectName(QStringLiteral("Timer"));
    timer_.setInterval(100);
    timer_.setSingleShot(false);
    pollPool_.setMaxThreadCount(1);
    // A login that was given up may still be finishing when the next begins.
    loginPool_.setMaxThreadCount(2);

    Dialogs& d = p_.dialogs;
    QWidget* w = p_.owner;
    connect(&timer_, &QTimer::timeout, this, guarded(d, w, [this] { TimerTimer(); }));
    connect(c_.btn_start, &QPushButton::clicked, this, guarded(d, w, [this] { btn_startClick(); }));
    // A title typed while on the air goes to the server once the typing
    // settles, not one update per key; one the loop sets goes at once.
    titleTyped_ = new TypedText(c_.ed_TrackTitle, guarded(d, w, [this] { ed_TrackTitleChange(); }), this);
    artistTyped_ = new TypedText(c_.ed_Artist, guarded(d, w, [this] { sendTitle(); }), this);
    connect(&p_.playList2, &QListWidget::itemDoubleClicked, this, guarded(d, w, [this] { PlayList2DblClick(); }));
    connect(c_.chk_AutoReconnect, &QCheckBox::toggled, this, guarded(d, w, [this] { chk_AutoReconnectClick(); }));
}

CastBroadcast::~CastBroadcast()
{
    // A poll or a login still running posts to this object: wait for it
    // (each request ends within its time-out; a login whose encoder has been
    // stopped ends at once).
    run_.begin();
    if (connectingEncoder_) p_.audio.BASS_Encode_Stop(connectingEncoder_);
    if (loggingIn_ && CastEncoder) p_.audio.BASS_Encode_Stop(CastEncoder);
    pollPool_.waitForDone();
    loginPool_.waitForDone();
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
    if (!item) return QString();
    const QString tagTitle = p_.tracks.titleFor(p_.playList2.Paths.value(index));
    return tagTitle.isEmpty() ? withoutExtension(item->text()) : tagTitle;
}

void CastBroadcast::useLocalServerPasswords()
{
    // A cast to the home's own local server logs in with the server's own
    // passwords: the Password box's shipped default is replaced by its
    // source password (an operator's own password is kept), and the polls
    // ask with its admin password. Any other server: the box's password.
    statsPassword_.reset();
    const std::optional<localserver::Access> access = p_.localServer.accessFor(c_.ed_server->text());
    if (!access) return;
    if (c_.ed_Password->text() == QLatin1String(localserver::kShippedPassword) && !access->sourcePassword.isEmpty())
        c_.ed_Password->setText(access->sourcePassword);
    if (!access->adminPassword.isEmpty()) statsPassword_ = access->adminPassword.toStdString();
}

// ------------------------------------------------------------------ button

void CastBroadcast::btn_startClick()
{
    if (p_.playList2.count() == 0) return;
    // Running includes a start still waiting for its server: Stop ends it.
    if (isRunning()) {
        stopCastAndLocalServer();
        return;
    }
    if (p_.localServer.stopping()) {
        // The local server of the last stop is still ending: the start
        // follows its end (a server on its way out takes no source).
        const quint64 run = run_.begin();
        setRunning(true);
        setConnectionFieldsEnabled(false);
        p_.localServer.whenStopped(this, [this, run] {
            if (isLate(run)) return;
            runGuarded(p_.dialogs, p_.owner, [&] {
                leaveStopped();
                btn_startClick();
            });
        });
        return;
    }
    // The local server is started only for an address of this machine, on
    // its port; another server there is never logged in to with the local
    // server's password.
    if (!p_.localServer.StartShoutcastServer(c_.ed_server->text(), c_.ed_Password->text())) {
        const QString problem = p_.localServer.startProblem();
        p_.dialogs.messageBox(p_.owner, problem.isEmpty() ? QStringLiteral("Can't Start SHOUTcast server!") : problem,
                              kAppTitle, Dialogs::Icon::None, Dialogs::Buttons::Ok);
        return;
    }
    if (!p_.localServer.startedNow()) {
        StartCastBroadcast();
        return;
    }
    // A server started just now needs a moment before it takes a source: the
    // cast starts when it answers, and the window goes on meanwhile. The
    // button reads "Stop" already, and a Stop ends the wait. A start that
    // fails leaves no server of its own behind.
    const quint64 run = run_.begin();
    setRunning(true);
    setConnectionFieldsEnabled(false);
    LocalShoutcastServer::whenReady(c_.ed_server->text(), localServerWaitMs_, this, [this, run] {
        if (isLate(run)) return;
        runGuarded(p_.dialogs, p_.owner, [&] {
            startedServer_ = true;
            StartCastBroadcast();
        });
    });
}

// ------------------------------------------------------------------ start

void CastBroadcast::StartCastBroadcast()
{
    TTrackListBox& list = p_.playList2;
    AudioLibrary& a = p_.audio;
    run_.begin();
    announcedSkips_.clear();
    reconnecting_ = false;
    schedule_.reset();
    p_.StBar.setPanelToolTip(1, QString());

    // A selected line is where the cast begins.
    const int selected = list.highlightedIndex();
    if (selected >= 0) list.Current = selected;
    // Whatever an earlier cast left goes (handles never used are 0).
    if (CastStreams[0]) a.BASS_StreamFree(CastStreams[0]);
    if (CastStreams[1]) a.BASS_StreamFree(CastStreams[1]);
    if (CastEncoder) a.BASS_Encode_Stop(CastEncoder);
    // The track at the play position; a position past the end, left by a
    // list that shrank, opens nothing and fails here. Entries that do not
    // open are skipped as the loop skips them; the start fails when none up
    // to the list's end does.
    CastStreams[0] = 0;
    const play_order::Search search = play_order::firstPlayable(
        list.Current, int(list.Paths.size()), c_.chk_repeat->isChecked() || c_.chk_random2->isChecked(),
        [&](int index, QString& reason) {
            CastStreams[0] = a.BASS_StreamCreateFile(false, fileNameToBytes(list.Paths.at(index)).constData(), 0, 0, 0);
            if (CastStreams[0] == 0) reason = play_order::openFailureReason(a.BASS_ErrorGetCode());
            return CastStreams[0] != 0;
        });
    for (const play_order::Skip& skip : search.skipped) reportSkip(list.Paths.at(skip.index), skip.reason);
    if (search.found >= 0) list.Current = search.found;
    if (CastStreams[0] == 0) {
        p_.showAudioError(QStringLiteral("Couldn't start decoding!"), a.BASS_ErrorGetCode());
        leaveStopped();
        return;
    }
    // LAME encodes the stream at the chosen bit rate.
    const int rate = bitrate();
    CastEncoder = a.BASS_Encode_Start(CastStreams[0], lameCommandLine(rate).toUtf8().constData(), EncoderFlags);
    if (CastEncoder == 0) {
        p_.showAudioError(QStringLiteral("Couldn't start encoding...\nMake sure LAME.EXE is in the same\n"
                                         "direcory as this CAST.EXE."),
                          a.BASS_ErrorGetCode());
        a.BASS_ChannelStop(CastStreams[0]);
        // Freed too: with the slot cleared nothing else would ever free it.
        a.BASS_StreamFree(CastStreams[0]);
        CastStreams[0] = 0;
        leaveStopped();
        return;
    }
    // The login runs on a worker: a server that does not answer holds up
    // nothing here. Meanwhile the button reads "Stop" and the fields are
    // locked; a Stop ends the attempt, and its late result is dropped.
    setRunning(true);
    setConnectionFieldsEnabled(false);
    loginInBackground(CastEncoder, [this](bool ok, int code, const std::string& reason) {
        if (ok) {
            goOnAir();
            return;
        }
        const quint64 run = run_.current();
        p_.showAudioError(withReason(QStringLiteral("Couldn't setup connection with server"), reason), code);
        // The box waited for the user while events ran: a stop or a new start
        // in the meantime has dealt with the streams already.
        if (isLate(run)) return;
        AudioLibrary& a = p_.audio;
        a.BASS_ChannelStop(CastStreams[0]);
        // The unconnected LAME has ended on the worker; its handle stays in
        // CastEncoder until the next start or stop.
        a.BASS_StreamFree(CastStreams[0]);
        CastStreams[0] = 0;
        leaveStopped();
    });
}

void CastBroadcast::goOnAir()
{
    startedServer_ = false;
    AudioLibrary& a = p_.audio;
    TTrackListBox& list = p_.playList2;
    if (const float gain = p_.tracks.gainFor(list.Paths.value(list.Current)); gain != 1.0f)
        a.setStreamGain(CastStreams[0], gain);
    // Played silently here: the cast is heard at the server, not on this machine.
    a.BASS_ChannelPlay(CastStreams[0], true);
    CastSlot = 0;
    a.BASS_ChannelSetAttribute(CastStreams[0], BASS_ATTRIB_VOL, 0.0f);
    // The first track's title goes out once, changed or not.
    setTrackTitle(trackTitleOf(list.Current), true);
    list.Current = list.Current + 1;
    p_.tracks.lookAheadFrom(list.Paths, list.Current);
    setRunning(true);
    setConnectionFieldsEnabled(false);
    c_.ed_TrackTitle->setEnabled(true);
    QPalette palette = c_.ed_TrackTitle->palette();
    palette.setColor(QPalette::Base, Qt::white);
    c_.ed_TrackTitle->setPalette(palette);
    CastTicks = 0;
    timer_.start();
    // From now on the encoder tells of its death.
    run_.listenTo(CastEncoder);
    a.BASS_Encode_SetNotify(CastEncoder, &CastBroadcast::CastEncoderNotifyProc, this);
}

void CastBroadcast::loginInBackground(HENCODE encoder,
                                      std::function<void(bool ok, int code, const std::string& reason)> then)
{
    // A cast to the home's own local server logs in with its passwords.
    useLocalServerPasswords();
    // What the login sends, copied here: the worker reads no widget.
    struct Login {
        QByteArray server, password, name, url, genre, desc;
        DWORD bitrate;
        bool isPublic;
    };
    const Login login{c_.ed_server->text().toUtf8(), c_.ed_Password->text().toUtf8(), c_.ed_Name->text().toUtf8(),
                      c_.ed_url->text().toUtf8(),    c_.ed_genre->text().toUtf8(),    c_.ed_desc->text().toUtf8(),
                      DWORD(bitrate()),              c_.chk_public->isChecked()};
    loggingIn_ = true;
    const quint64 run = run_.current();
    AudioLibrary* audio = &p_.audio;
    loginPool_.start([this, audio, encoder, login, run, then = std::move(then)] {
        const bool ok = audio->BASS_Encode_CastInit(encoder, login.server.constData(), login.password.constData(),
                                                    "audio/mpeg", login.name.constData(), login.url.constData(),
                                                    login.genre.constData(), login.desc.constData(), nullptr,
                                                    login.bitrate, login.isPublic);
        // The error and its reason are this thread's: they go with the result.
        const int code = ok ? BASS_OK : audio->BASS_ErrorGetCode();
        const std::string reason = ok ? std::string() : audio->lastErrorDetail();
        // An encoder without a server is of no use: it ends here, where
        // waiting for its LAME to exit holds up nobody.
        if (!ok) audio->BASS_Encode_Stop(encoder);
        postToMainThread(this, [this, run, ok, code, reason, then] {
            if (isLate(run)) return;
            loggingIn_ = false;
            runGuarded(p_.dialogs, p_.owner, [&] { then(ok, code, reason); });
        });
    });
}
void CastBroadcast::leaveStopped()
{
    // A start that fails leaves the cast stopped, also one that came while
    // the caption still read "Stop" (at a track's end): no loop ticks on
    // without a stream, and the fields are free again.
    timer_.stop();
    setRunning(false);
    setConnectionFieldsEnabled(true);
    // The server this start brought up goes with it.
    if (startedServer_) {
        startedServer_ = false;
        p_.localServer.stopThen(this, [](bool) {});
    }
}

// ------------------------------------------------------------------ stop

void CastBroadcast::StopCastBroadcast(bool saveListenerLog)
{
    AudioLibrary& a = p_.audio;
    timer_.stop();
    run_.begin();
    startedServer_ = false;
    if (reconnecting_) endReconnect(QStringLiteral("the cast was stopped"));
    // A stop while stopped has nothing to free.
    if (CastStreams[0]) a.BASS_StreamFree(CastStreams[0]);
    CastStreams[0] = 0;
    if (CastStreams[1]) a.BASS_StreamFree(CastStreams[1]);
    CastStreams[1] = 0;
    if (CastEncoder) a.BASS_Encode_Stop(CastEncoder);
    CastEncoder = 0;
    // A login in progress ends with its encoder; its result comes late and
    // is dropped.
    if (connectingEncoder_) a.BASS_Encode_Stop(connectingEncoder_);
    connectingEncoder_ = 0;
    loggingIn_ = false;
    // The track that was playing is the one a later start plays again.
    if (p_.playList2.Current > 0) --p_.playList2.Current;
    setRunning(false);
    setConnectionFieldsEnabled(true);
    // Every listener has left.
    UpdateCastListeners(QString(), 0);
    if (saveListenerLog) {
        const QString file = p_.programFolder + QStringLiteral("/ClientsSHC.txt");
        const bool existed = QFile::exists(file);
        if (!appendTextLines(file, CastListenerLog.lines())) {
            if (existed) throwCannotOpen(file);
            throwCannotCreate(file);
        }
        CastListenerLog.clear();
    }
    setTrackTitle(QString());
}

void CastBroadcast::stopCastAndLocalServer()
{
    std::exception_ptr logFailure;
    try {
        StopCastBroadcast(true);
    } catch (...) {
        logFailure = std::current_exception();
    }
    p_.StBar.setPanelText(1, countPanelText(0));
    // The local server takes its time to end (its Icecast first): its end is
    // an event, and only a server that will not end is told of.
    p_.localServer.stopThen(this, [this](bool ended) {
        if (!ended)
            p_.dialogs.messageBox(p_.owner, QStringLiteral("Can't Stop SHOUTcast server!"), kAppTitle,
                                  Dialogs::Icon::None, Dialogs::Buttons::Ok);
    });
    if (logFailure) std::rethrow_exception(logFailure);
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
    // The program's title takes the place of one still being typed.
    titleTyped_->cancel();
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

