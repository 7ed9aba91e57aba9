// The main window: owns the form, the shared lists, the two play list boxes
// and one object per subsystem for the whole run.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <random>

#include "ui/StringList.h"
#include "audio/AudioLibrary.h"
#include "tray/QtTrayShell.h"
#include "ui_MainWindow.h"

class Dialogs;
class QMenu;
class QAction;
class TTrackListBox;
class ServerBroadcast;
class CastBroadcast;
class PlayListLoader;
class PlayListEditor;
class MainWindowTray;
class LogViewer;
class LocalShoutcastServer;
class QCheckBox;
class TrackInfo;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // A portable program: its own files and its add-ons in one folder.
    TForm1(audio::AudioLibrary& audio, Dialogs& dialogs, const QString& programFolder, QWidget* parent = nullptr);
    // programFolder: the home of the files the program writes; installFolder:
    // the executable's folder, with Plug-ins/ and SHOUTcast/sc_serv.
    TForm1(audio::AudioLibrary& audio, Dialogs& dialogs, const QString& programFolder, const QString& installFolder,
           QWidget* parent = nullptr);
    // makeShell: the tray icon's desktop side (tests pass their own); empty
    // for the real one.
    TForm1(audio::AudioLibrary& audio, Dialogs& dialogs, const QString& programFolder, const QString& installFolder,
           TrayShellFactory makeShell, QWidget* parent = nullptr);
    ~TForm1() override;

    // The start-up sequence. False when a fatal check failed (wrong library
    // version, no device, no codec): the box has been shown and the program
    // must end without showing the window.
    bool FormCreate();

    // The shutdown sequence; action None keeps the window open.
    enum class CloseAction { None, Free };
    void FormClose(CloseAction& action);

    // Closes the window as FormClose does, without asking about a running
    // broadcast: for a termination request, where nobody is there to answer.
    bool closeWithoutConfirmation();

    // The library's error box: "Error code: %d" as title, OK only.
    void ShowAudioError(const QString& message);
    // The same box for a call that failed on another thread, with its code.
    void ShowAudioError(const QString& message, int code);

    Ui::TForm1& ui() { return ui_; }
    audio::AudioLibrary& audio() { return audio_; }
    Dialogs& dialogs() { return dialogs_; }
    // The folder of the program's own files (Settings.ini, the logs,
    // PlayLists/): the writable home, see util/ProgramHome.h.
    const QString& programFolder() const { return programFolder_; }
    // program folder + name, name beginning with "/".
    QString programPath(const QString& name) const { return programFolder_ + name; }
    // The folder the program runs from: add-ons (Plug-ins/) and the local
    // server's launcher (SHOUTcast/sc_serv). The program folder when portable.
    const QString& installFolder() const { return installFolder_; }
    QString installPath(const QString& name) const { return installFolder_ + name; }

    // The open dialog's filter, built at start-up from the add-ons.
    const QString& openDialogFilter() const { return openDialogFilter_; }

    TTrackListBox* playList1() const { return playList1_; }
    TTrackListBox* playList2() const { return playList2_; }

    ServerBroadcast& serverBroadcast() { return *server_; }
    CastBroadcast& castBroadcast() { return *cast_; }
    PlayListLoader& playListLoader() { return *loader_; }
    PlayListEditor& playListEditor() { return *editor_; }
    MainWindowTray& tray() { return *tray_; }
    LogViewer& logViewer() { return *logViewer_; }
    LocalShoutcastServer& localShoutcastServer() { return *shoutcast_; }
    // Even loudness and titles from tags for both broadcasts (null after
    // FormClose).
    TrackInfo* trackInfo() { return trackInfo_.get(); }

    // The switches of even loudness and tag titles, right of the tabs (the
    // tab widget's corner): in sight on every tab, clear of the form's own
    // controls.
    QCheckBox* chk_EvenLoudness = nullptr;
    QCheckBox* chk_TagTitles = nullptr;
    // For this run only (the command line): Settings.ini keeps what the
    // operator chose in the window.
    void setTrackOptionsForThisRun(std::optional<bool> evenLoudness, std::optional<bool> tagTitles,
                                   std::optional<double> targetLufs);

    QMenu* PM1 = nullptr;
    QAction* Edit1 = nullptr;
    QAction* Delete1 = nullptr;

    QWidget* MainWindowHandle = nullptr;

    QString RememberedScanFolder;
    bool AutoReconnect = true;

    // Draws the random track choices; seeded from the clock at start-up.
    std::mt19937 Random;
    int randomIndex(int count);

    // Tells the operator, without a box, that a broadcast ("Server", "Cast")
    // skipped an entry it could not open: the third status bar panel and
    // the tray's balloon.
    void tellSkippedEntry(const QString& broadcast, const QString& file, const QString& reason);

    // Settings.ini, read into and written from the controls.
    void ReadSettings();
    bool WriteSettings();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateTrackListBoxes();
    void BuildOpenDialogFilter();
    void CreateTrackSwitches();
    void showLoudnessTarget();

    audio::AudioLibrary& audio_;
    Dialogs& dialogs_;
    QString programFolder_;
    QString installFolder_;
    Ui::TForm1 ui_;
    QString openDialogFilter_;
    TTrackListBox* playList1_ = nullptr;
    TTrackListBox* playList2_ = nullptr;
    std::unique_ptr<ServerBroadcast> server_;
    std::unique_ptr<CastBroadcast> cast_;
    std::unique_ptr<PlayListLoader> loader_;
    std::unique_ptr<PlayListEditor> editor_;
    std::unique_ptr<MainWindowTray> tray_;
    std::unique_ptr<LogViewer> logViewer_;
    std::unique_ptr<LocalShoutcastServer> shoutcast_;
    std::unique_ptr<TrackInfo> trackInfo_;
    // Lines 37 to 39 of Settings.ini as the operator left them.
    QString savedEvenLoudness_ = QStringLiteral("0");
    QString savedTagTitles_ = QStringLiteral("0");
    QString savedLoudnessTarget_ = QStringLiteral("-16");
    bool created_ = false;
    bool confirmClose_ = true;
};
