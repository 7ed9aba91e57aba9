// The cast broadcast: the program as a source client of a SHOUTcast or
// Icecast server. It plays play list 2 one entry after another, has the
// engine pipe the samples through an external LAME process to MP3 and send
// that to the server, polls the server for its listeners, and re-establishes
// the cast by itself when LAME or the connection dies (with "Auto-reconnect").
//
// The class's work is spread by concern: CastBroadcast.cpp (start, stop,
// title), CastPlayLoop.cpp, CastPolling.cpp, CastNotices.cpp (the engine's
// notices and the queue of boxes), CastReconnect.cpp; the local server's
// readiness and restarts are LocalShoutcastServer's.
//
// Everything runs on the main thread, and nothing there waits on the network,
// a process or a timer. Engine notices come on engine threads and are posted
// here with the encoder they concern; the logins to the server (the start's
// and every reconnection attempt's) and the statistics requests run on
// workers, and their results are applied here; the local server's readiness
// is looked at by a timer. A result that comes after a stop or a new start
// (a late one) is dropped.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "audio/AudioLibrary.h"
#include "cast_broadcast/ReconnectSchedule.h"
#include "ui/BroadcastRun.h"
#include "ui/StringList.h"
#include "ui/TrackHooks.h"

class Dialogs;
class TypedText;
class LocalShoutcastServer;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QWidget;
class TStatusBar;
class TTrackListBox;

// The controls of the "SHOUDCast Source" tab that the cast uses.
struct CastControls {
    // The connection fields, in the order they are locked and freed.
    QLineEdit* ed_server = nullptr;
    QLineEdit* ed_Password = nullptr;
    QLineEdit* ed_Name = nullptr;
    QLineEdit* ed_genre = nullptr;
    QLineEdit* ed_url = nullptr;
    QLineEdit* ed_desc = nullptr;
    QCheckBox* chk_public = nullptr;
    QComboBox* cb_Bitrate = nullptr;

    QLineEdit* ed_Artist = nullptr;
    QLineEdit* ed_TrackTitle = nullptr;
    QCheckBox* chk_repeat = nullptr;
    QCheckBox* chk_random2 = nullptr;
    QCheckBox* chk_AutoReconnect = nullptr;
    QPushButton* btn_start = nullptr;
};

// What the cast broadcast works with; all of it outlives the object.
struct CastParts {
    CastControls controls;
    TTrackListBox& playList2;
    TStatusBar& StBar;
    bool& AutoReconnect;
    audio::AudioLibrary& audio;
    Dialogs& dialogs;
    QWidget* owner;  // owner of the boxes (the main window)
    QString programFolder;
    // The library's error box, with the error code of the failed call (which
    // may have failed on a worker thread).
    std::function<void(const QString& message, int code)> showAudioError;
    std::function<int(int)> randomIndex;                 // 0 .. count - 1
    LocalShoutcastServer& localServer;
    TrackHooks tracks = {};  // even loudness, titles from tags
};

class CastBroadcast : public QObject {
    Q_OBJECT
public:
    explicit CastBroadcast(CastParts parts, QObject* parent = nullptr);
    ~CastBroadcast() override;

    // --- handlers (wired to the tab's controls through the standard error display)
    void btn_startClick();
    void ed_TrackTitleChange();
    void PlayList2DblClick();
    void chk_AutoReconnectClick();
    // The loop's tick (Timer, every 100 ms while the cast runs).
    void TimerTimer();

    // --- operations
    // Starts the cast at the selected entry of play list 2.
    void StartCastBroadcast();
    // Stops everything the start began; with saveListenerLog the listener log
    // is appended to ClientsSHC.txt and emptied. Safe to call while stopped.
    void StopCastBroadcast(bool saveListenerLog);
    // The end of a cast as the button's Stop makes it, also at the end of the
    // list: the cast stops (its listener log saved), the local server we
    // started is told to stop (its end, which takes a while, is an event),
    // and the listener count shows 0. The server is stopped even when the log
    // cannot be written; that failure is thrown afterwards.
    void stopCastAndLocalServer();
    // Logs the listeners that arrived and left since the last reply and
    // makes the reply's listeners the known ones (an empty reply with count
    // 0: every known listener has left).
    void UpdateCastListeners(const QString& reply, int count);
    // A notice of the cast's encoder, on the main thread: a death (status
    // below 0x10000) tells the user, or starts the reconnection.
    void CastEncoderNotify(audio::HENCODE encoder, audio::DWORD status);

    // The cast runs (btn_start's caption, "Stop", follows this).
    bool isRunning() const;
    // The track title the cast sends (after the artist and " - ", when
    // there is an artist); ed_TrackTitle shows it.
    const QString& trackTitle() const { return trackTitle_; }
    // Whether the cast's encoder (LAME and its connection) is active.
    bool isEncoderActive();

    // The cast's own lists: the listener log (ClientsSHC.txt at a stop) and
    // the listeners the server named last.
    StringList CastListenerLog;
    StringList CastListeners;

    // --- state, for the window and its tests
    QTimer& Timer() { return timer_; }
    audio::HENCODE castEncoder() const { return CastEncoder; }
    audio::HSTREAM castStream(int slot) const { return CastStreams.at(std::size_t(slot & 1)); }
    int castSlot() const { return CastSlot; }
    int castTicks() const { return CastTicks; }
    bool pollInFlight() const { return pollInFlight_; }
    bool reconnecting() const { return reconnecting_; }
    // A login (the start's or a reconnection attempt's) is waiting for the server.
    bool loggingIn() const { return loggingIn_; }
    int reconnectAttempts() const { return schedule_.attempts(); }

    // How long one step of the reconnection schedule lasts (tests shorten it); 1000 ms by default.
    void setReconnectStepMs(int ms) { reconnectStepMs_ = ms; }
    // The random track choice (tests script it).
    void setRandomIndex(std::function<int(int)> randomIndex) { p_.randomIndex = std::move(randomIndex); }
    // How long a start from the button, or a reconnection that restarted
    // the local server, gives that server to accept connections before the
    // login is tried all the same; 5000 ms by default. Nothing waits for it.
    void setLocalServerWaitMs(int ms) { localServerWaitMs_ = ms; }

    // The encoder flags and command line of a cast at the given bit rate.
    static constexpr audio::DWORD EncoderFlags = audio::BASS_ENCODE_NOHEAD | audio::BASS_ENCODE_BIGEND;
    static QString lameCommandLine(int bitrate);

signals:
    // A track of play list 2 (list 2) began at line index.
    void trackStarted(int list, int index);
    // An entry of play list 2 could not be opened and was skipped; the
    // listener log has its line already (one per skip). Raised once per file
    // and cast; the window tells the operator.
    void entrySkipped(const QString& file, const QString& reason);

private:
    struct PollResult {
        bool icecast = false;  // the reply is of the Icecast form
        QString reply;
    };

    static void CastEncoderNotifyProc(audio::HENCODE handle, audio::DWORD status, void* user);

    int bitrate() const;
    void setRunning(bool running);
    // A result or step of run 'run' that comes after a stop or a new start.
    bool isLate(quint64 run) const { return run_.isLate(run); }
    // The start once the server has taken the source.
    void goOnAir();
    // Logs the encoder in to the server of the connection fields on a worker;
    // then(ok, error code, reason) follows on this thread unless it comes
    // late. An encoder whose login failed has been stopped by then.
    void loginInBackground(audio::HENCODE encoder,
                           std::function<void(bool ok, int code, const std::string& reason)> then);
    // A death that is not retried: its box, then the button's stop.
    void endDeadCast(audio::DWORD status);
    // The cast's state in the status bar, in the listener count's place.
    void showCastState(const QString& text);
    // Sets the title and shows it; sends it when it changed (or always).
    void setTrackTitle(const QString& title, bool alwaysSend = false);
    void sendTitle();
    void setConnectionFieldsEnabled(bool enabled);
    void leaveStopped();
    QString trackTitleOf(int index) const;
    void useLocalServerPasswords();
    void startPoll();
    void applyPoll(const PollResult& result);
    void showNoticeBoxes();
    void reportSkip(const QString& file, const QString& reason);

    // reconnection
    void beginReconnect(audio::DWORD status);
    void scheduleReconnect();
    // The next reconnection attempt of this run, after ms.
    void retryAfter(int ms);
    void reconnectAttempt(quint64 generation);
    void attemptFailed(int attempt, const QString& at, const QString& failure);
    void endReconnect(const QString& why);
    void giveUpReconnecting(const QString& why);
    void reportReconnect(const QString& text);

    CastParts p_;
    const CastControls& c_;

    audio::HENCODE CastEncoder = 0;
    std::array<audio::HSTREAM, 2> CastStreams{0, 0};
    std::uint8_t CastSlot = 0;
    int CastTicks = 0;
    QTimer timer_;

    // Every start and stop begins a new run: polls, logins, reconnection
    // steps and encoder notices of an earlier run are dropped.
    BroadcastRun run_;
    bool trackChanging_ = false;
    QSet<QString> announcedSkips_;  // files whose skip this cast has told
    bool running_ = false;
    QString trackTitle_;

    QThreadPool pollPool_;
    bool pollInFlight_ = false;
    // The admin password the polls ask the home's local server with; none
    // for any other server (the engine then uses the cast's password).
    std::optional<std::string> statsPassword_;

    // The start under way brought the local server up (a failed start ends it).
    bool startedServer_ = false;
    QThreadPool loginPool_;
    bool loggingIn_ = false;
    // A reconnection attempt's encoder while its login waits (CastEncoder
    // stays 0 until it is on air).
    audio::HENCODE connectingEncoder_ = 0;

    std::deque<QString> pendingBoxes_;
    bool showingBox_ = false;

    bool reconnecting_ = false;
    ReconnectSchedule schedule_;
    // Since a reconnection's login; a death within kShortLivedMs of it is a
    // refusal, and the pauses go on growing.
    QElapsedTimer onAirSince_;
    static constexpr int kShortLivedMs = 5000;
    QString lostAt_;
    QString lostWhy_;
    audio::DWORD lostStatus_ = 0;
    int reconnectStepMs_ = 1000;
    int localServerWaitMs_ = 5000;

    // The Artist and Title boxes as the operator types into them.
    TypedText* artistTyped_ = nullptr;
    TypedText* titleTyped_ = nullptr;
};
