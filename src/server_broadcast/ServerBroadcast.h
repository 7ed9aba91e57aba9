// The server broadcast: the program as its own WMA streaming server, fed from
// play list 1 by a 100 ms loop, with a log of the clients that listened.
//
// It owns its state and its timer Timer1 and takes what it uses (its tab's
// controls, play list 1, the status bar, its lists, the audio library, the
// dialogs); others ask isRunning(). It announces each track it starts
// (trackStarted) and never calls a sibling.
// Everything here runs on the main thread; the WMA server's client notices
// come on the server's thread and are handed over in order.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "audio/AudioLibrary.h"
#include "server_broadcast/FeedPacer.h"
#include "ui/BroadcastRun.h"
#include "ui/StringList.h"
#include "ui/TrackHooks.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QWidget;
class Dialogs;
class TStatusBar;
class TTrackListBox;
class TypedText;

class ServerBroadcast : public QObject {
    Q_OBJECT
public:
    // The "Server" tab's controls this broadcast reads and changes.
    struct Controls {
        QPushButton* Bstart;
        QLineEdit* Etitle;
        QLineEdit* Ecaption;
        QLineEdit* Eport;
        QComboBox* CBrates;
        QCheckBox* ChBrepeat;
        QCheckBox* chk_random1;
    };
    struct Parts {
        Controls controls;
        TTrackListBox& playList;  // play list 1
        TStatusBar& StBar;
        audio::AudioLibrary& audio;
        Dialogs& dialogs;
        QWidget* window;          // owner of the boxes
        QString programFolder;    // without a trailing "/"
        std::function<int(int)> randomIndex;  // uniform in 0 .. count - 1
        TrackHooks tracks = {};   // even loudness, titles from tags
    };

    // Interval of Timer1.
    static constexpr int kTickMs = 100;
    // The feed buffer: at most one block of this many bytes per tick.
    static constexpr std::uint32_t kFeedBytes = 28002;
    // Every this many feed ticks (about 30 s) the title goes out again.
    static constexpr int kCaptionEveryTicks = 300;
    // How far the feed runs ahead of real time: what the listeners still
    // hear while the main thread is held up (a cast connecting, a box), and
    // under the 3 s at which the WMA server would hold a writer back.
    static constexpr std::int64_t kFeedLeadMs = 2500;
    // At the end of the list the server stays open this long after the last
    // audio's play time, for the encoder's and the network's own delay.
    static constexpr std::int64_t kPlayOutMarginMs = 500;

    explicit ServerBroadcast(Parts parts, QObject* parent = nullptr);
    ~ServerBroadcast() override;

    // The server is open (Bstart's caption, "Stop", follows this).
    bool isRunning() const;

    // Handlers.
    void BstartClick(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void EcaptionChange(QObject* Sender);
    void PlayList1DblClick(QObject* Sender);

    // Opens the server and starts the loop.
    void StartServerBroadcast();
    // Stops everything the start began and writes out the client log; safe
    // to call while stopped.
    void StopServerBroadcast();
    // Writes the client count into the first status bar panel.
    void UpdateServerClientCount();

    // The broadcast title: Etitle + " - " + Ecaption, or Ecaption alone.
    QString broadcastTitle() const;

    // The clock the feed follows, in ms (monotonic). Tests set their own.
    void setClock(std::function<std::int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

    QTimer Timer1;
    int FeedTicks = 0;

    // The broadcast's own lists: the client log (Clients.txt at a stop), the
    // clients connected now, the titles played last (PlayedSongs.txt).
    StringList ServerClientLog;
    StringList ServerClients;
    StringList PlayedSongs;

signals:
    // A track of play list 1 (list 1) began at line index.
    void trackStarted(int list, int index);
    // An entry of play list 1 could not be opened and was skipped; the log
    // has its line already (one per skip). Raised once per file and
    // broadcast; the window tells the operator (status bar, tray).
    void entrySkipped(const QString& file, const QString& reason);

private:
    // The client notice, on the WMA server's thread: queued, then handed over.
    static void ServerClientNotify(audio::HWMENCODE handle, int connect, const char* ip, void* user);
    // Main thread: applies the queued notices of the broadcast whose log is
    // being kept, drops any other.
    void applyClientNotices();
    void feed();
    void startNextTrack();
    void lockServerFields(bool locked);
    void setRunning(bool running);
    void showChosenPort();
    void reportSkip(const QString& file, const QString& reason);
    void savePlayedSongs();
    QString path(const char* name) const;

    Parts p_;
    audio::HWMENCODE ServerEncoder = 0;
    audio::HSTREAM ServerStream = 0;
    FeedPacer pacer_{kFeedLeadMs};
    std::array<char, kFeedBytes> buffer_{};
    std::function<std::int64_t()> nowMs_;
    bool playedSongsErrorShown_ = false;
    bool running_ = false;
    // The Artist and Title boxes as the operator types into them.
    TypedText* artistTyped_ = nullptr;
    TypedText* captionTyped_ = nullptr;
    bool chosenPortShown_ = false;  // Eport shows the port the system chose for 0
    QSet<QString> announcedSkips_;  // files whose skip this broadcast has told

    struct ClientNotice {
        audio::HWMENCODE handle;
        bool connect;
        QString address;
    };
    std::mutex noticeMutex_;
    std::deque<ClientNotice> notices_;
    // Listens to the encoder whose clients the log follows (through the stop
    // until its last notices are in).
    BroadcastRun run_;
};
