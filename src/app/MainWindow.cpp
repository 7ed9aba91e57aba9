/*
 * Builds the station's main window and carries it from start-up to shutdown. The constructors make
 * the widgets, the play list boxes, the local server, the loader, the editor and the tray.
 * FormCreate must run before the window is shown. It makes the track information service and both
 * broadcasts, connects their signals to the editor, status bar and tray, checks the audio library,
 * loads add-ons, reads Settings.ini and sets created_. closeEvent runs FormClose only after a
 * successful FormCreate; FormClose stops the broadcasts, frees the library and writes the settings
 * back. The two broadcasts share the random generator and the track hooks but reach each other
 * only through connections made here.
 */
#include "MainWindow.h"

#include <sys/resource.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMenu>
#include <chrono>

#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/Settings.h"
#include "ui/StatusBar.h"
#include "cast_broadcast/CastBroadcast.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "playlists/PlayListEditor.h"
#include "playlists/PlayListLoader.h"
#include "ui/TrackListBox.h"
#include "server_broadcast/ServerBroadcast.h"
#include "util/FileNames.h"
#include "util/FileSearch.h"
#include "ui/LogViewer.h"
#include "tray/MainWindowTray.h"
#include "track_info/TrackInfo.h"

Q_LOGGING_CATEGORY(lcApp, "orvane.app")

using namespace audio;

// With the install folder equal to the program folder, add-ons and the local server's launcher are
// looked for beside Settings.ini.
TForm1::TForm1(AudioLibrary& audio, Dialogs& dialogs, const QString& programFolder, QWidget* parent)
    : TForm1(audio, dialogs, programFolder, programFolder, parent)
{
}

// Passes an empty TrayShellFactory, so the last constructor hands null to MainWindowTray.
TForm1::TForm1(AudioLibrary& audio, Dialogs& dialogs, const QString& programFolder, const QString& installFolder,
               QWidget* parent)
    : TForm1(audio, dialogs, programFolder, installFolder, TrayShellFactory(), parent)
{
}

TForm1::TForm1(AudioLibrary& audio, Dialogs& dialogs, const QString& programFolder, const QString& installFolder,
               TrayShellFactory makeShell, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      audio_(audio),
      dialogs_(dialogs),
      programFolder_(programFolder),
      installFolder_(installFolder)
{
    ui_.setupUi(this);
    setFixedSize(652, 469);

    // The play list editor's context menu; its Edit and Delete actions are handed to
    // PlayListEditor below.
    PM1 = new QMenu(this);
    PM1->setObjectName(QStringLiteral("PM1"));
    Edit1 = PM1->addAction(QStringLiteral("Edit"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Delete1 = PM1->addAction(QStringLiteral("Delete"));
    Delete1->setObjectName(QStringLiteral("Delete1"));
    // With a custom policy the box only reports the click position, in viewport coordinates for a
    // scroll area, hence the mapping through viewport() before the popup.
    ui_.LBpl->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui_.LBpl, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PM1->popup(ui_.LBpl->viewport()->mapToGlobal(pos)); });

    // The local server lives as long as the window: CastBroadcast is given it in FormCreate, and
    // FormClose stops its process.
    shoutcast_ = std::make_unique<LocalShoutcastServer>(installFolder_, programFolder_, dialogs_, this);
    connect(ui_.b_SHOUTcastSHOW, &QPushButton::clicked, this,
            guarded(dialogs_, this, [this] { shoutcast_->b_SHOUTcastSHOWClick(); }));
    // The boxes must exist before the loader and editor below are given playList1_ and playList2_.
    CreateTrackListBoxes();
    CreateTrackSwitches();
    loader_ = std::make_unique<PlayListLoader>(PlayListLoader::Parts{
        *this, dialogs_, ui_.Bopen, ui_.btn_openAdd, ui_.btn_Open, ui_.btn_OpenAdd2, playList1_, playList2_,
        ui_.Etitle, ui_.ed_Artist, ui_.ed_TrackTitle, openDialogFilter_});
    editor_ = std::make_unique<PlayListEditor>(PlayListEditor::Parts{
        *this, dialogs_, ui_.LBpl, ui_.Label1, ui_.Memo1, ui_.btn_EditClose, ui_.btn_PlayList, ui_.btn_SavePlayList,
        ui_.btn_OpenPlayList, ui_.btn_OpenPL1, ui_.btn_OpenPL2, Edit1, Delete1, ui_.StBar, playList1_, playList2_,
        RememberedScanFolder, openDialogFilter_, programFolder_});
    // An empty factory gives the tray a null shell.
    tray_ = std::make_unique<MainWindowTray>(*this, dialogs_, makeShell ? makeShell(this) : nullptr);
}

TForm1::~TForm1() = default;

void TForm1::CreateTrackSwitches()
{
    auto* corner = new QWidget(ui_.TC1);
    corner->setObjectName(QStringLiteral("TrackSwitches"));
    auto* row = new QHBoxLayout(corner);
    row->setContentsMargins(0, 0, 4, 0);
    row->setSpacing(8);
    chk_EvenLoudness = new QCheckBox(QStringLiteral("Even loudness"), corner);
    chk_EvenLoudness->setObjectName(QStringLiteral("chk_EvenLoudness"));
    chk_TagTitles = new QCheckBox(QStringLiteral("Titles from tags"), corner);
    chk_TagTitles->setObjectName(QStringLiteral("chk_TagTitles"));
    chk_TagTitles->setToolTip(QStringLiteral(
        "Both broadcasts: a track's title is \"Artist - Title\" from its tags (its file name when it has none)"));
    row->addWidget(chk_EvenLoudness);
    row->addWidget(chk_TagTitles);
    ui_.TC1->setCornerWidget(corner, Qt::TopRightCorner);
    // trackInfo_ does not exist yet, so the tooltip shows the default target until ReadSettings
    // refreshes it.
    showLoudnessTarget();

    // The box reaches the service; a click (the operator's own) is also what
    // Settings.ini keeps, a change for this run only is not.
    connect(chk_EvenLoudness, &QCheckBox::toggled, this, guarded(dialogs_, this, [this] {
                // toggled also fires on setChecked, so values from Settings.ini and the command
                // line reach the service as well; trackInfo_ is null before FormCreate and after
                // FormClose, hence the check.
                if (trackInfo_) trackInfo_->setEvenLoudness(chk_EvenLoudness->isChecked());
            }));
    connect(chk_TagTitles, &QCheckBox::toggled, this, guarded(dialogs_, this, [this] {
                if (trackInfo_) trackInfo_->setTagTitles(chk_TagTitles->isChecked());
            }));
    // clicked fires only on a real click, never on setChecked, so ReadSettings and
    // setTrackOptionsForThisRun leave the saved strings alone.
    connect(chk_EvenLoudness, &QCheckBox::clicked, this, [this](bool on) {
        savedEvenLoudness_ = on ? QStringLiteral("1") : QStringLiteral("0");
    });
    connect(chk_TagTitles, &QCheckBox::clicked, this, [this](bool on) {
        savedTagTitles_ = on ? QStringLiteral("1") : QStringLiteral("0");
    });
}

void TForm1::showLoudnessTarget()
{
    // Uses the service's target when there is one, else the default; with a target of -14 the
    // tooltip reads "every track at -14 LUFS ...".
    const double target = trackInfo_ ? trackInfo_->targetLufs() : TrackInfo::kDefaultTargetLufs;
    chk_EvenLoudness->setToolTip(
        QStringLiteral("Both broadcasts: every track at %1 LUFS (one gain per track, true peak at most -1 dBTP)")
            .arg(target));
}

void TForm1::setTrackOptionsForThisRun(std::optional<bool> evenLoudness, std::optional<bool> tagTitles,
                                       std::optional<double> targetLufs)
{
    // The target is set before the tooltip is refreshed so the tooltip shows it; a nullopt leaves
    // that option as it was. setChecked fires toggled but not clicked, so the service changes
    // while the three saved strings keep what Settings.ini had.
    if (targetLufs && trackInfo_) trackInfo_->setTargetLufs(*targetLufs);
    showLoudnessTarget();
    if (evenLoudness) chk_EvenLoudness->setChecked(*evenLoudness);
    if (tagTitles) chk_TagTitles->setChecked(*tagTitles);
}

void TForm1::CreateTrackListBoxes()
{
    playList1_ = new TTrackListBox(ui_.TS1);
    playList1_->setObjectName(QStringLiteral("PlayList1"));
    playList1_->setGeometry(4, 73, 634, 342);
    // Each box starts at track 0 with no paths.
    playList1_->Current = 0;
    playList1_->Paths.clear();

    playList2_ = new TTrackListBox(ui_.TS2);
    playList2_->setObjectName(QStringLiteral("PlayList2"));
    playList2_->setGeometry(0, 140, 634, 276);
    playList2_->Current = 0;
    playList2_->Paths.clear();
}

void TForm1::BuildOpenDialogFilter()
{
    // The filter is "description|patterns" pairs joined by "|", patterns separated by ";"; the
    // built-in formats come first.
    QString filter = QStringLiteral("BASS built-in|*.mp3;*.mp2;*.mp1;*.ogg;*.wav*;*.aif;*.m3u");
    QString allExtensions = QStringLiteral("*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.m3u;");

    // Plug-ins/bass*.so, in folder listing order (by name); "bass" and
    // ".so" match in either letter case.
    const QString pluginDir = installPath(QStringLiteral("/Plug-ins"));
    QStringList names;
    QDirIterator it(pluginDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (name.startsWith(QLatin1String("bass"), Qt::CaseInsensitive) &&
            name.endsWith(QLatin1String(".so"), Qt::CaseInsensitive))
            names.append(name);
    }
    // The filter entries follow this sorted order, not the order the folder was read in.
    sortFolderListing(names);
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(pluginDir + u'/' + name);
        HPLUGIN handle = audio_.BASS_PluginLoad(path.constData(), 0);
        // A plug-in that will not load is logged and skipped, and the rest still load; loaded ones
        // stay in until BASS_PluginFree(0) in FormClose.
        if (!handle) {
            qCInfo(lcApp) << "add-on skipped:" << name << "error" << audio_.BASS_ErrorGetCode();
            continue;
        }
        const BASS_PLUGININFO* info = audio_.BASS_PluginGetInfo(handle);
        if (!info) continue;
        for (const BASS_PLUGINFORM& form : info->formats) {
            const QString name = QString::fromUtf8(form.name);
            const QString exts = QString::fromUtf8(form.exts);
            // A format named Name with patterns *.x adds "|Name (*.x)|*.x" here and "*.x;" to the
            // combined list.
            filter += u'|' + name + QStringLiteral(" (") + exts + QStringLiteral(")|") + exts;
            allExtensions += exts + u';';
        }
    }
    // The combined entry is put first, so it is the first choice the dialogs offer.
    openDialogFilter_ = QStringLiteral("All Audio Files|") + allExtensions + u'|' + filter;
}

bool TForm1::FormCreate()
{
    // Even loudness and titles from tags: measured and read on a worker,
    // measurements kept in the program home.
    trackInfo_ = std::make_unique<TrackInfo>(audio_, programPath(u'/' + QString::fromLatin1(TrackInfo::kCacheFileName)));
    // Both broadcasts get these hooks; each checks trackInfo_, so once FormClose has reset it a
    // track gets gain 1.0 and an empty title from them.
    TrackHooks tracks;
    tracks.gain = [this](const QString& path) { return trackInfo_ ? trackInfo_->gainFor(path) : 1.0f; };
    tracks.title = [this](const QString& path) { return trackInfo_ ? trackInfo_->titleFor(path) : QString(); };
    tracks.lookAhead = [this](const QStringList& next) {
        if (trackInfo_) trackInfo_->lookAhead(next);
    };

    // The broadcasts take the play list boxes; they never call each other or
    // the editor: what one announces, the window connects here.
    CastControls castControls{ui_.ed_server,  ui_.ed_Password, ui_.ed_Name,    ui_.ed_genre,      ui_.ed_url,
                              ui_.ed_desc,    ui_.chk_public,  ui_.cb_Bitrate, ui_.ed_Artist,     ui_.ed_TrackTitle,
                              ui_.chk_repeat, ui_.chk_random2, ui_.chk_AutoReconnect, ui_.btn_start};
    // Cast failures reach ShowAudioError together with the code read where the call failed, since
    // that code is not this thread's.
    cast_ = std::make_unique<CastBroadcast>(CastParts{castControls, *playList2_, *ui_.StBar, AutoReconnect, audio_, dialogs_, this,
                                                      programFolder_,
                                                      [this](const QString& m, int code) { ShowAudioError(m, code); },
                                                      [this](int count) { return randomIndex(count); },
                                                      *shoutcast_, tracks});
    server_ = std::make_unique<ServerBroadcast>(ServerBroadcast::Parts{
        {ui_.Bstart, ui_.Etitle, ui_.Ecaption, ui_.Eport, ui_.CBrates, ui_.ChBrepeat, ui_.chk_random1},
        *playList1_,
        *ui_.StBar,
        audio_,
        dialogs_,
        this,
        programFolder_,
        [this](int count) { return randomIndex(count); },
        tracks});
    // The editor follows a broadcast's track when it shows that list's copy.
    auto highlightInEditor = [this](int list, int index) {
        editor_->SelectEditorLine(list == 1 ? PlayListEditor::ShowsPlayList1 : PlayListEditor::ShowsPlayList2, index);
    };
    // One handler serves both broadcasts: list 1 is the server's, any other number the cast's.
    connect(server_.get(), &ServerBroadcast::trackStarted, this, highlightInEditor);
    connect(cast_.get(), &CastBroadcast::trackStarted, this, highlightInEditor);
    // The status bar's log viewer shows the broadcasts' own logs. Made after
    // the editor, whose click on the same panels closes its text mode first.
    logViewer_ = std::make_unique<LogViewer>(*ui_.StBar, *ui_.Memo1, *ui_.btn_EditClose, server_->ServerClientLog,
                                             cast_->CastListenerLog);
    // A skipped entry is told without a box: the broadcasts go on.
    connect(server_.get(), &ServerBroadcast::entrySkipped, this,
            [this](const QString& file, const QString& reason) { tellSkippedEntry(QStringLiteral("Server"), file, reason); });
    connect(cast_.get(), &CastBroadcast::entrySkipped, this,
            [this](const QString& file, const QString& reason) { tellSkippedEntry(QStringLiteral("Cast"), file, reason); });
    move(80, 40);
    // Set before the checks; ShowAudioError uses it as its box's owner.
    MainWindowHandle = this;

    // The high 16 bits of the loaded library's version must equal BASSVERSION. On any false return
    // below, created_ stays false, so a later close skips FormClose.
    if ((audio_.BASS_GetVersion() >> 16) != BASSVERSION) {
        dialogs_.messageBox(nullptr, QStringLiteral("An incorrect version of BASS.DLL was loaded"), QString(),
                            Dialogs::Icon::Error, Dialogs::Buttons::Ok);
        return false;
    }

    BuildOpenDialogFilter();

    if (!audio_.BASS_Init(-1, 44100, 0, this, nullptr)) {
        dialogs_.messageBox(nullptr, QStringLiteral("Can't initialize device"), QStringLiteral("Error"),
                            Dialogs::Icon::None, Dialogs::Buttons::Ok);
        return false;
    }

    // Filling CBrates before ReadSettings lets selectComboText find the saved server bitrate; with
    // no rate list start-up ends.
    std::optional<std::vector<DWORD>> rates = audio_.BASS_WMA_EncodeGetRates(44100, 2, 0);
    if (!rates) {
        dialogs_.messageBox(nullptr, QStringLiteral("Can't find codec"), QStringLiteral("Error"), Dialogs::Icon::None,
                            Dialogs::Buttons::Ok);
        return false;
    }
    for (DWORD rate : *rates) ui_.CBrates->addItem(QString::number(rate));

    audio_.BASS_SetConfig(BASS_CONFIG_BUFFER, 1000);

    // Needs trackInfo_ and the rate list made above.
    ReadSettings();


    ui_.TC1->setCurrentIndex(0);

    // Seeded once per run; randomIndex draws from it for both broadcasts.
    Random.seed(static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));

    // High priority, best effort: an unprivileged user may not raise it.
    if (::setpriority(PRIO_PROCESS, 0, -10) != 0) qCInfo(lcApp) << "process priority left as it was";

    // From here on, closeEvent runs the shutdown sequence.
    created_ = true;
    return true;
}

void TForm1::tellSkippedEntry(const QString& broadcast, const QString& file, const QString& reason)
{
    // With broadcast "Cast", a file shown as a.mp3 and reason "not found", the third panel reads
    // "Cast skipped a.mp3", while its tooltip and the tray balloon read "Cast skipped a.mp3: not
    // found".
    const QString name = QFileInfo(shownFileName(file)).fileName();
    const QString text = QStringLiteral("%1 skipped %2: %3").arg(broadcast, name, reason);
    ui_.StBar->setPanelText(2, QStringLiteral("%1 skipped %2").arg(broadcast, name));
    ui_.StBar->setPanelToolTip(2, text);
    tray_->notify(QStringLiteral("Orvane: an entry was skipped"), text);
}

int TForm1::randomIndex(int count)
{
    // A count of zero or less gives 0 instead of building a distribution with an empty range; for
    // count 5 the draw is 0 to 4 inclusive.
    if (count <= 0) return 0;
    return std::uniform_int_distribution<int>(0, count - 1)(Random);
}

// Reads the library's error code at once, so it must follow the failing call on the same thread.
void TForm1::ShowAudioError(const QString& message) { ShowAudioError(message, audio_.BASS_ErrorGetCode()); }

void TForm1::ShowAudioError(const QString& message, int code)
{
    dialogs_.messageBox(MainWindowHandle, message, QStringLiteral("Error code: %1").arg(code), Dialogs::Icon::None,
                        Dialogs::Buttons::Ok);
}

namespace {

void selectComboText(QComboBox* box, const QString& text)
{
    // Exact match, ignoring letter case; no selection when none matches.
    int index = -1;
    // The first match wins; an index of -1 leaves nothing selected, and WriteSettings then saves
    // an empty value.
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
            index = i;
            break;
        }
    box->setCurrentIndex(index);
}

}  // namespace

void TForm1::ReadSettings()
{
    const SettingsValues v = readSettingsFile(programPath(QStringLiteral("/Settings.ini")));
    selectComboText(ui_.CBrates, v.serverBitrate);
    RememberedScanFolder = v.scanFolder;
    ui_.Eport->setText(v.port);
    ui_.ed_server->setText(v.castServer);
    ui_.ed_Password->setText(v.castPassword);
    ui_.ed_Name->setText(v.streamName);
    ui_.ed_url->setText(v.streamUrl);
    ui_.ed_genre->setText(v.streamGenre);
    ui_.ed_desc->setText(v.streamDescription);
    // Each flag is ticked only when its stored value is exactly "1"; anything else, empty
    // included, leaves it unticked.
    ui_.chk_public->setChecked(v.isPublic == QLatin1String("1"));
    ui_.chk_AutoReconnect->setChecked(v.autoReconnect == QLatin1String("1"));
    AutoReconnect = ui_.chk_AutoReconnect->isChecked();
    selectComboText(ui_.cb_Bitrate, v.castBitrate);
    ui_.ChBrepeat->setChecked(v.serverRepeat == QLatin1String("1"));
    ui_.chk_random1->setChecked(v.serverRandom == QLatin1String("1"));
    ui_.chk_repeat->setChecked(v.castRepeat == QLatin1String("1"));
    ui_.chk_random2->setChecked(v.castRandom == QLatin1String("1"));
    // The raw strings are kept so that WriteSettings returns them unchanged unless the operator
    // clicks a switch.
    savedEvenLoudness_ = v.evenLoudness;
    savedTagTitles_ = v.tagTitles;
    // A target out of range or unreadable is the default, written back so.
    const std::optional<double> target = TrackInfo::parseTarget(v.loudnessTarget);
    savedLoudnessTarget_ = target ? v.loudnessTarget : QString::number(TrackInfo::kDefaultTargetLufs);
    if (trackInfo_) trackInfo_->setTargetLufs(target.value_or(TrackInfo::kDefaultTargetLufs));
    showLoudnessTarget();
    // These setChecked calls reach the service through toggled but leave the saved strings set
    // above untouched.
    chk_EvenLoudness->setChecked(v.evenLoudness == QLatin1String("1"));
    chk_TagTitles->setChecked(v.tagTitles == QLatin1String("1"));
}

bool TForm1::WriteSettings()
{
    SettingsValues v;
    // With no selection the bitrate is written empty, not as the box's edit text.
    v.serverBitrate = ui_.CBrates->currentIndex() >= 0 ? ui_.CBrates->currentText() : QString();
    v.scanFolder = RememberedScanFolder;
    v.port = ui_.Eport->text();
    v.castServer = ui_.ed_server->text();
    v.castPassword = ui_.ed_Password->text();
    v.streamName = ui_.ed_Name->text();
    v.streamUrl = ui_.ed_url->text();
    v.streamGenre = ui_.ed_genre->text();
    v.streamDescription = ui_.ed_desc->text();
    v.isPublic = ui_.chk_public->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    v.autoReconnect = ui_.chk_AutoReconnect->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    v.castBitrate = ui_.cb_Bitrate->currentIndex() >= 0 ? ui_.cb_Bitrate->currentText() : QString();
    const auto ticked = [](const QCheckBox* box) { return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"); };
    v.serverRepeat = ticked(ui_.ChBrepeat);
    v.serverRandom = ticked(ui_.chk_random1);
    v.castRepeat = ticked(ui_.chk_repeat);
    v.castRandom = ticked(ui_.chk_random2);
    // The track switches are written from the saved strings, not from the boxes, so an override
    // for this run is not kept.
    v.evenLoudness = savedEvenLoudness_;
    v.tagTitles = savedTagTitles_;
    v.loudnessTarget = savedLoudnessTarget_;
    // False when the file could not be written; FormClose reports it.
    return writeSettingsFile(programPath(QStringLiteral("/Settings.ini")), v);
}

void TForm1::FormClose(CloseAction& action)
{
    // Asks only when confirmation is on and a broadcast is running; any answer but Yes returns
    // before anything has been stopped, and the window stays open.
    if (confirmClose_ &&
        (server_->isRunning() || cast_->isRunning())) {
        Dialogs::Answer answer =
            dialogs_.messageBox(this, QStringLiteral("Are yor sure? Radio Broadcast in Progress!"),
                                QStringLiteral("Confirm"), Dialogs::Icon::Question, Dialogs::Buttons::YesNo);
        if (answer != Dialogs::Answer::Yes) {
            action = CloseAction::None;
            return;
        }
    }

    // A failure in one step is shown and the shutdown goes on: the library
    // must still be freed and the rest written.
    guarded(dialogs_, this, [this] { server_->StopServerBroadcast(); })();
    guarded(dialogs_, this, [this] { cast_->StopCastBroadcast(true); })();
    // The worker stops (a measurement in progress is dropped) and the
    // measurements are saved, before the engine goes.
    trackInfo_.reset();

    // BASS_PluginFree(0) frees every plug-in loaded by BuildOpenDialogFilter, before the library
    // itself is freed.
    audio_.BASS_PluginFree(0);
    audio_.BASS_Free();

    // Settings can be written after the library is gone, since they come only from the controls
    // and the saved strings.
    if (!WriteSettings())
        guarded(dialogs_, this, [this] { throwCannotCreate(programPath(QStringLiteral("/Settings.ini"))); })();

    // PlayedSongs.txt went with the server's stop above.

    // The local server goes too, when this program started it and still holds it.
    if (shoutcast_->ShoutcastProcess() != 0)
        shoutcast_->StopShoutcastServer();

    action = CloseAction::Free;
}

bool TForm1::closeWithoutConfirmation()
{
    // The flag is restored whether or not the window closed, so a later close by hand asks again;
    // close() returns whether the close event was accepted.
    confirmClose_ = false;
    const bool closed = close();
    confirmClose_ = true;
    return closed;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Before a successful FormCreate nothing was started, so the window closes without the
    // shutdown sequence.
    if (!created_) {
        event->accept();
        return;
    }
    CloseAction action = CloseAction::Free;
    FormClose(action);
    if (action == CloseAction::None) {
        event->ignore();
        return;
    }
    // Cleared so that a second close event after shutdown does not stop, free and write everything
    // again.
    created_ = false;
    event->accept();
}
