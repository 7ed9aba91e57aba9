// Loading the broadcasters' play lists and the play list editor tab, driven
// through the real main window with scripted dialogs and real files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>

#include <unistd.h>

#include "FsHelpers.h"
#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "ui/StatusBar.h"
#include "playlists/PlayListEditor.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "support/AudioFixtures.h"
#include "util/FileNames.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"

using testfs::readBytes;
using testfs::writeBytes;

namespace {

// The texts a list widget shows, row by row.
QStringList linesOf(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// Indexes of the selected rows, in ascending order.
QList<int> selectedRows(const QListWidget* list)
{
    QList<int> rows;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected()) rows << i;
    return rows;
}

QStringList sorted(QStringList l)
{
    std::sort(l.begin(), l.end());
    return l;
}

// Each test gets its own temporary tree with a program folder /prog holding an empty PlayLists
// folder, scripted audio and dialogs, and a main window built on them. The scripted dialogs answer
// from queues the test fills before a click: files for open and save dialogs, folders for the
// folder chooser. They record every dialog and message box shown. A click with no queued answer
// acts as a cancel, as the tests below rely on.
class PlayLists : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(path("/prog/PlayLists")));
        // /prog is the program folder, and the save dialog later starts in its PlayLists
        // subfolder.
        form = std::make_unique<TForm1>(audio, dialogs, path("/prog"));
        // FormCreate has to succeed before any button may be used.
        ASSERT_TRUE(form->FormCreate());
    }

    QString path(const QString& name) const { return dir.path() + name; }
    void files(const QString& folder, std::initializer_list<const char*> names)
    {
        for (const char* n : names) ASSERT_TRUE(writeBytes(path(folder) + "/" + n, "x"));
    }
    Ui::TForm1& ui() { return form->ui(); }
    TTrackListBox& pl1() { return *form->playList1(); }
    TTrackListBox& pl2() { return *form->playList2(); }
    TStatusBar& bar() { return *ui().StBar; }

    // Picks file in the open dialog and clicks button.
    void load(QPushButton* button, const QString& file)
    {
        dialogs.files.push_back(file);
        button->click();
    }
    // Each item shows the part of its path after the last '/', so items and Paths stay the same
    // length and in step. Current is never negative; an emptied list keeps 0.
    void checkInvariant(TTrackListBox& list)
    {
        ASSERT_EQ(list.count(), list.Paths.size());
        for (int i = 0; i < list.count(); ++i)
            EXPECT_EQ(list.item(i)->text(), list.Paths[i].mid(list.Paths[i].lastIndexOf('/') + 1)) << i;
        EXPECT_GE(list.Current, 0);
    }
    // Only boxes with the error icon are kept; plain boxes such as "Play List 1 is Empty" are left
    // out.
    std::vector<ScriptedDialogs::Box> errorBoxes() const
    {
        std::vector<ScriptedDialogs::Box> out;
        for (const auto& b : dialogs.boxes)
            if (b.icon == Dialogs::Icon::Error) out.push_back(b);
        return out;
    }
};

}  // namespace

// ---- loading a broadcaster's play list ----

TEST_F(PlayLists, ReplaceWithAFolderTakesEveryFileOfTheChosenType)
{
    // ">>" (Bopen) replaces play list 1 with every file in the chosen file's folder whose
    // extension matches, regardless of case. The folder d.mp3 is left out, and hidden and
    // read-only files come in, as with filesOfType. The play position and the highlight go to the
    // chosen file.
    files("/music", {"a.MP3", "b.mp3", "c.wav", ".hidden.mp3"});
    ASSERT_TRUE(QDir().mkpath(path("/music/d.mp3")));
    QFile::setPermissions(path("/music/b.mp3"), QFileDevice::ReadOwner);
    ui().Etitle->setText("kept");
    load(ui().Bopen, path("/music/a.MP3"));

    EXPECT_EQ(sorted(pl1().Paths), QStringList({path("/music/.hidden.mp3"), path("/music/a.MP3"), path("/music/b.mp3")}));
    checkInvariant(pl1());
    EXPECT_EQ(pl1().Paths.value(pl1().Current), path("/music/a.MP3"));
    EXPECT_EQ(pl1().highlightedIndex(), pl1().Current);
    EXPECT_EQ(ui().Etitle->text(), "kept");  // titles change for m3u files only
    ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
    EXPECT_EQ(dialogs.fileDialogs[0].kind, ScriptedDialogs::FileDialog::Open);
    EXPECT_EQ(dialogs.fileDialogs[0].filterOrTitle, form->openDialogFilter());
    // The open dialog starts with no folder given.
    EXPECT_EQ(dialogs.fileDialogs[0].initialDir, QString());

    // ">>" again replaces; cancel changes nothing.
    load(ui().Bopen, path("/music/c.wav"));
    EXPECT_EQ(pl1().Paths, QStringList({path("/music/c.wav")}));
    // Nothing is queued, so the dialog returns no file and the list is kept.
    ui().Bopen->click();
    EXPECT_EQ(pl1().Paths, QStringList({path("/music/c.wav")}));
    EXPECT_TRUE(dialogs.boxes.empty());

    // Play list 2 shows the chosen entry's title; the artist box stays.
    ui().ed_Artist->setText("Artist");
    // btn_Open loads play list 2 the same way; its title box gets the chosen file's name without
    // its extension.
    load(ui().btn_Open, path("/music/b.mp3"));
    EXPECT_EQ(pl2().Paths.value(pl2().Current), path("/music/b.mp3"));
    EXPECT_EQ(ui().ed_TrackTitle->text(), "b");
    EXPECT_EQ(ui().ed_Artist->text(), "Artist");
    EXPECT_EQ(pl1().Paths, QStringList({path("/music/c.wav")}));
}

// "+" (btn_openAdd) appends. The entries of an m3u come in as written, blank and relative ones
// included, and the play position and the highlight go back to 0. Etitle gets the list's file name
// without ".m3u".
TEST_F(PlayLists, AppendAnM3uToAPlayingListRestartsAtTheTop)
{
    files("/music", {"1.ogg", "2.ogg", "3.ogg", "4.ogg", "5.ogg"});
    load(ui().Bopen, path("/music/1.ogg"));
    ASSERT_EQ(pl1().count(), 5);
    const QStringList before = pl1().Paths;
    pl1().Current = 3;  // the third entry plays
    pl1().highlight(2);
    ASSERT_TRUE(writeBytes(path("/lists/Morning Show.m3u"), "#EXTM3U\r\n/d/music/x.y.ogg\r\n\r\nrel\\b.mp3\n"));

    load(ui().btn_openAdd, path("/lists/Morning Show.m3u"));
    EXPECT_EQ(pl1().Paths, before + QStringList({"/d/music/x.y.ogg", "", "rel\\b.mp3"}));
    // Item text is the part after the last '/', so the backslash entry and the empty entry show
    // whole.
    EXPECT_EQ(linesOf(&pl1()).mid(5), QStringList({"x.y.ogg", "", "rel\\b.mp3"}));
    checkInvariant(pl1());
    EXPECT_EQ(pl1().Current, 0);
    EXPECT_EQ(pl1().highlightedIndex(), 0);
    EXPECT_EQ(ui().Etitle->text(), "Morning Show");

    // Into play list 2 with ">>": artist from the list's name, title from
    // the first entry.
    load(ui().btn_Open, path("/lists/Morning Show.m3u"));
    EXPECT_EQ(pl2().Paths, QStringList({"/d/music/x.y.ogg", "", "rel\\b.mp3"}));
    EXPECT_EQ(ui().ed_Artist->text(), "Morning Show");
    // Only the last dot ends the title, so x.y.ogg gives "x.y".
    EXPECT_EQ(ui().ed_TrackTitle->text(), "x.y");
    // An upper-case extension is an m3u file too.
    ASSERT_TRUE(writeBytes(path("/lists/LOUD.M3U"), "/z/q.mp3"));
    // btn_OpenAdd2 appends to play list 2. The artist box takes the new list's name, while the
    // title still reads "x.y".
    load(ui().btn_OpenAdd2, path("/lists/LOUD.M3U"));
    EXPECT_EQ(pl2().Paths.last(), "/z/q.mp3");
    EXPECT_EQ(ui().ed_Artist->text(), "LOUD");
    EXPECT_EQ(ui().ed_TrackTitle->text(), "x.y");
}

// An m3u without entries empties the list, leaving Current at 0 and no highlight (-1). Each pass
// first reloads b.mp3, so Current starts at 1 and the reset to 0 shows.
TEST_F(PlayLists, AnM3uWithoutEntriesLeavesAnEmptyList)
{
    files("/music", {"a.mp3", "b.mp3"});
    ASSERT_TRUE(writeBytes(path("/lists/empty.m3u"), ""));
    ASSERT_TRUE(writeBytes(path("/lists/comments.m3u"), "#EXTM3U\r\n#EXTINF:1,x\r\n"));
    for (const char* name : {"/lists/empty.m3u", "/lists/comments.m3u"}) {
        load(ui().Bopen, path("/music/b.mp3"));
        ASSERT_EQ(pl1().Current, 1);
        load(ui().Bopen, path(name));
        EXPECT_EQ(pl1().count(), 0) << name;
        checkInvariant(pl1());
        EXPECT_EQ(pl1().Current, 0) << name;
        EXPECT_EQ(pl1().highlightedIndex(), -1) << name;

        // Play list 2 has no entry to take a title from: the title stays.
        load(ui().btn_Open, path("/music/b.mp3"));
        ASSERT_EQ(ui().ed_TrackTitle->text(), "b");
        // Play list 2 has no entry here, so the track title keeps the "b" from before.
        load(ui().btn_Open, path(name));
        EXPECT_EQ(pl2().count(), 0);
        EXPECT_EQ(pl2().Current, 0);
        EXPECT_EQ(ui().ed_TrackTitle->text(), "b") << name;
    }
    // Etitle shows the name of the last m3u loaded, even though it had no entries.
    EXPECT_EQ(ui().Etitle->text(), "comments");
    EXPECT_TRUE(dialogs.boxes.empty());
}

// README has no extension, so every file of its folder is taken and only the folder sub is left
// out. Picking x.y.ogg takes ".ogg" files only.
TEST_F(PlayLists, FileNamesWithoutOrWithSeveralDots)
{
    files("/music", {"README", "x.mp3", "x.y.ogg", "z.ogg"});
    ASSERT_TRUE(QDir().mkpath(path("/music/sub")));
    load(ui().btn_Open, path("/music/README"));
    EXPECT_EQ(sorted(pl2().Paths),
              QStringList({path("/music/README"), path("/music/x.mp3"), path("/music/x.y.ogg"), path("/music/z.ogg")}));
    EXPECT_EQ(pl2().Paths.value(pl2().Current), path("/music/README"));
    EXPECT_EQ(ui().ed_TrackTitle->text(), "README");

    load(ui().btn_Open, path("/music/x.y.ogg"));
    EXPECT_EQ(sorted(linesOf(&pl2())), QStringList({"x.y.ogg", "z.ogg"}));
    EXPECT_EQ(pl2().item(pl2().Current)->text(), "x.y.ogg");
    EXPECT_EQ(ui().ed_TrackTitle->text(), "x.y");
}

// B.MP3 matches the same two files, so they are appended a second time. The play position stays at
// the b.mp3 already in the list, not on the appended copy.
TEST_F(PlayLists, AppendingTheSameFolderAgainPointsAtTheFirstCopy)
{
    files("/music", {"a.mp3", "b.mp3"});
    load(ui().Bopen, path("/music/b.mp3"));
    const int first = pl1().Current;
    load(ui().btn_openAdd, path("/music/B.MP3"));  // the same file, other letter case
    EXPECT_EQ(pl1().count(), 4);
    EXPECT_EQ(pl1().Current, first);
    checkInvariant(pl1());
}

// A chosen file that does not exist still sets the folder and the extension for the scan.
TEST_F(PlayLists, TheChosenFileGoneBeforeTheScan)
{
    files("/music", {"a.mp3", "b.mp3"});
    // ">>": the play position goes to the first entry loaded.
    load(ui().Bopen, path("/music/gone.mp3"));
    EXPECT_EQ(pl1().count(), 2);
    EXPECT_EQ(pl1().Current, 0);
    EXPECT_EQ(pl1().highlightedIndex(), 0);

    // "+": to the first entry this load brought in.
    pl1().Current = 1;
    load(ui().btn_openAdd, path("/music/gone.mp3"));
    EXPECT_EQ(pl1().count(), 4);
    // The new entries start at index 2, where the play position goes.
    EXPECT_EQ(pl1().Current, 2);

    // "+" that brings in nothing leaves the play position alone.
    pl1().Current = 3;
    // ".none" matches no file, so nothing is appended.
    load(ui().btn_openAdd, path("/music/gone.none"));
    EXPECT_EQ(pl1().count(), 4);
    EXPECT_EQ(pl1().Current, 3);

    // ">>" from a folder that is gone as well: an empty list at 0.
    load(ui().Bopen, path("/nowhere/gone.mp3"));
    EXPECT_EQ(pl1().count(), 0);
    EXPECT_EQ(pl1().Current, 0);

    // Play list 2: the title follows the entry at the play position, and
    // stays when there is none.
    ui().ed_TrackTitle->setText("typed");
    load(ui().btn_Open, path("/nowhere/gone.mp3"));
    EXPECT_EQ(ui().ed_TrackTitle->text(), "typed");
    load(ui().btn_Open, path("/music/gone.mp3"));
    // chopped(4) drops ".mp3", giving the title of the entry at position 0.
    EXPECT_EQ(ui().ed_TrackTitle->text(), pl2().item(0)->text().chopped(4));
    EXPECT_TRUE(dialogs.boxes.empty());
}

// Two files are made right in "/", named with the process id. Cleanup removes them on every way
// out of the test, the skip included. Paths must hold no "//", and item text is the name without
// its leading slash.
TEST_F(PlayLists, AFileAtTheRootGivesNamesWithoutADoubledSlash)
{
    // Needs two files of a type of its own right in "/".
    const QString tag = QString::number(QCoreApplication::applicationPid());
    const QStringList names{"/orvane-" + tag + "-a.orvtest", "/orvane-" + tag + "-b.orvtest"};
    struct Cleanup {
        QStringList names;
        ~Cleanup()
        {
            for (const QString& n : names) QFile::remove(n);
        }
    } cleanup{names};
    for (const QString& n : names)
        if (!writeBytes(n, "x")) GTEST_SKIP() << "the root folder is not writable here";

    load(ui().Bopen, names[1]);
    EXPECT_EQ(sorted(pl1().Paths), names);
    EXPECT_EQ(pl1().Paths.value(pl1().Current), names[1]);
    EXPECT_EQ(pl1().item(pl1().Current)->text(), names[1].mid(1));
}

// An m3u the user cannot read shows an error box each time. "+" leaves the list as it was. ">>"
// empties it before reading, yet Current keeps 1 and Etitle keeps its text.
TEST_F(PlayLists, AnM3uThatCannotBeReadEndsTheLoad)
{
    testfs::openUp(dir.path());
    files("/music", {"a.mp3", "b.mp3"});
    ASSERT_TRUE(writeBytes(path("/lists/locked.m3u"), "/x.mp3\r\n"));
    QFile::setPermissions(path("/lists/locked.m3u"), QFileDevice::Permissions());
    testfs::openUp(path("/lists"));
    load(ui().Bopen, path("/music/b.mp3"));
    ui().Etitle->setText("Before");

    {
        testfs::AsUnprivilegedUser user;
        load(ui().btn_openAdd, path("/lists/locked.m3u"));  // "+": nothing done yet
    }
    EXPECT_EQ(pl1().count(), 2);
    EXPECT_EQ(pl1().Current, 1);
    {
        testfs::AsUnprivilegedUser user;
        load(ui().Bopen, path("/lists/locked.m3u"));  // ">>": the list was emptied first
    }
    EXPECT_EQ(pl1().count(), 0);
    checkInvariant(pl1());
    EXPECT_EQ(pl1().Current, 1);
    EXPECT_EQ(ui().Etitle->text(), "Before");

    const auto boxes = errorBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& b : boxes) {
        // The box text is the UserError message with a full stop added.
        EXPECT_EQ(b.text, "Cannot open file " + path("/lists/locked.m3u") + ".");
        EXPECT_EQ(b.title, "Orvane");
    }
}

// Each of the three buttons that read an m3u refuses these bytes with one error box and loads
// nothing. The title, the artist and the editor list stay as they were.
TEST_F(PlayLists, AProgramChosenAsAnM3uLoadsNothing)
{
    // A program's bytes named as a play list: refused as a missing list is,
    // not loaded as one entry of garbage.
    QFile program(QStringLiteral("/bin/ls"));
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    ASSERT_TRUE(writeBytes(path("/lists/ls.m3u"), program.readAll()));
    files("/music", {"a.mp3", "b.mp3"});
    load(ui().Bopen, path("/music/b.mp3"));
    ui().Etitle->setText("Before");

    load(ui().btn_openAdd, path("/lists/ls.m3u"));
    EXPECT_EQ(pl1().count(), 2);
    load(ui().btn_Open, path("/lists/ls.m3u"));
    EXPECT_EQ(pl2().count(), 0);
    EXPECT_EQ(ui().Etitle->text(), "Before");
    EXPECT_EQ(ui().ed_Artist->text(), "");
    load(ui().btn_OpenPlayList, path("/lists/ls.m3u"));
    EXPECT_EQ(ui().LBpl->count(), 0);

    const auto boxes = errorBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    for (const auto& b : boxes)
        EXPECT_EQ(b.text, "Cannot open file " + path("/lists/ls.m3u") + " (not a text file).");
}

// ---- the play list editor ----

TEST_F(PlayLists, CreateListsTheAudioFilesOfATree)
{
    files("/tree", {"Song.MP3", "cover.jpg", "sub/b.flac", ".cache/c.mp3"});
    ui().Label1->setText("old");
    form->RememberedScanFolder = path("/tree");
    dialogs.folders.push_back(path("/tree"));
    ui().btn_PlayList->click();

    EXPECT_EQ(linesOf(ui().LBpl), QStringList({path("/tree/Song.MP3"), path("/tree/sub/b.flac")}));
    EXPECT_EQ(ui().Label1->text(), "Files found: 2");
    EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(bar().panelText(2), "New Play List");
    EXPECT_EQ(form->playListEditor().shows(), 24);
    ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
    EXPECT_EQ(dialogs.fileDialogs[0].kind, ScriptedDialogs::FileDialog::Folder);
    EXPECT_EQ(dialogs.fileDialogs[0].filterOrTitle, "Select Directory with Audio Files");
    EXPECT_EQ(dialogs.fileDialogs[0].initialDir, path("/tree"));
}

// The eight extensions are mp3, wav, ape, flac, wv, ogg, midi and mid, compared regardless of
// case. Names whose last extension is another one are left out, as is "mp3" with no dot. A start
// with a trailing slash gives no "//".
TEST_F(PlayLists, CreateTakesTheEightAudioExtensionsOnly)
{
    files("/mix", {"a.mp3", "b.WAV", "c.ape", "d.Flac", "e.wv", "f.ogg", "g.MIDI", "h.mid", "i.mp2", "j.aif",
                   "k.m3u", "l.wma", "m.opus", "mp3", "n.mp3.txt", "o.wv.bak", ".p.ogg"});
    dialogs.folders.push_back(path("/mix/"));
    ui().btn_PlayList->click();
    QStringList names;
    for (const QString& l : linesOf(ui().LBpl)) names << l.mid(l.lastIndexOf('/') + 1);
    EXPECT_EQ(sorted(names),
              QStringList({".p.ogg", "a.mp3", "b.WAV", "c.ape", "d.Flac", "e.wv", "f.ogg", "g.MIDI", "h.mid"}));
    for (const QString& l : linesOf(ui().LBpl)) EXPECT_FALSE(l.contains("//")) << l.toStdString();
    // A confirmed folder is remembered without its trailing slash.
    EXPECT_EQ(form->RememberedScanFolder, path("/mix"));
}

TEST_F(PlayLists, CreateWithoutAudioOrCancelled)
{
    files("/docs", {"a.txt"});
    ui().LBpl->addItems({"typed line"});
    form->RememberedScanFolder = path("/gone");

    // Cancel: the chooser starts without a folder, nothing changes.
    ui().btn_PlayList->click();
    // The remembered folder no longer exists, so the chooser starts without one.
    EXPECT_EQ(dialogs.fileDialogs.back().initialDir, QString());
    EXPECT_EQ(form->RememberedScanFolder, path("/gone"));
    EXPECT_EQ(linesOf(ui().LBpl), QStringList({"typed line"}));
    // 20: the editor shows none of its lists, even though it holds a typed line.
    EXPECT_EQ(form->playListEditor().shows(), 20);

    dialogs.folders.push_back(path("/docs"));
    ui().btn_PlayList->click();
    // A confirmed folder without audio empties the editor and is remembered; the count still reads
    // 0 and shows() reports a scan.
    EXPECT_EQ(ui().LBpl->count(), 0);
    EXPECT_EQ(ui().Label1->text(), "Files found: 0");
    EXPECT_EQ(form->playListEditor().shows(), 24);
    EXPECT_EQ(form->RememberedScanFolder, path("/docs"));
}

TEST_F(PlayLists, OpenM3uShowsTheEntriesUnchanged)
{
    ASSERT_TRUE(writeBytes(path("/l.m3u"), "#EXTM3U\r\n/a.mp3\r\n\r\n  spaced \r\nrel\\x.ogg"));
    ui().LBpl->setSelectionMode(QAbstractItemView::SingleSelection);
    // Opening an m3u shows its entries exactly as parsed and sets extended selection. The label
    // reads "Items :" rather than "Files found:".
    load(ui().btn_OpenPlayList, path("/l.m3u"));
    EXPECT_EQ(linesOf(ui().LBpl), QStringList({"/a.mp3", "", "  spaced ", "rel\\x.ogg"}));
    EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(ui().Label1->text(), "Items : 4");
    EXPECT_EQ(bar().panelText(2), "Open Play List from File");
    EXPECT_EQ(form->playListEditor().shows(), 23);
    EXPECT_EQ(dialogs.fileDialogs.back().filterOrTitle, form->openDialogFilter());
}

// A failed open changes nothing in the editor: the edited line, single selection, the scan's
// label, the status text and 24 all stay.
TEST_F(PlayLists, OpenM3uThatCannotBeReadKeepsTheEditorList)
{
    testfs::openUp(dir.path());
    ASSERT_TRUE(writeBytes(path("/locked.m3u"), "/a.mp3\r\n"));
    QFile::setPermissions(path("/locked.m3u"), QFileDevice::Permissions());
    files("/tree", {"a.mp3"});
    dialogs.folders.push_back(path("/tree"));
    ui().btn_PlayList->click();
    ui().LBpl->setSelectionMode(QAbstractItemView::SingleSelection);
    ui().LBpl->item(0)->setText("edited by hand");

    {
        testfs::AsUnprivilegedUser user;
        load(ui().btn_OpenPlayList, path("/locked.m3u"));
    }
    const auto boxes = errorBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Cannot open file " + path("/locked.m3u") + ".");
    EXPECT_EQ(linesOf(ui().LBpl), QStringList({"edited by hand"}));
    EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(ui().Label1->text(), "Files found: 1");
    EXPECT_EQ(bar().panelText(2), "New Play List");
    EXPECT_EQ(form->playListEditor().shows(), 24);
}

// btn_OpenPL1 copies the full paths of play list 1, sets single selection and selects the row
// highlighted there.
TEST_F(PlayLists, OpenPlayListCopiesTheFullNamesAndFollowsThePlayback)
{
    files("/music", {"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3"});
    load(ui().Bopen, path("/music/1.mp3"));
    pl1().highlight(3);  // the server broadcast plays its fourth entry

    ui().btn_OpenPL1->click();
    EXPECT_EQ(linesOf(ui().LBpl), pl1().Paths);
    EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(selectedRows(ui().LBpl), QList<int>({3}));
    EXPECT_EQ(ui().Label1->text(), "Items : 5");
    EXPECT_EQ(bar().panelText(2), "Open Play List 1");
    EXPECT_EQ(form->playListEditor().shows(), 21);

    // The server broadcast starts the next entry; the cast's does nothing here.
    form->playListEditor().SelectEditorLine(PlayListEditor::ShowsPlayList1, 4);
    EXPECT_EQ(selectedRows(ui().LBpl), QList<int>({4}));
    form->playListEditor().SelectEditorLine(PlayListEditor::ShowsPlayList2, 0);
    EXPECT_EQ(selectedRows(ui().LBpl), QList<int>({4}));
    form->playListEditor().SelectEditorLine(PlayListEditor::ShowsPlayList1, 99);  // no such line: no crash
    EXPECT_TRUE(selectedRows(ui().LBpl).isEmpty());

    // Reloading play list 1 does not touch the copy.
    const QStringList copy = linesOf(ui().LBpl);
    load(ui().Bopen, path("/music/2.mp3"));
    // Paths is changed directly, and the editor's copy must not follow.
    pl1().Paths.removeLast();
    EXPECT_EQ(linesOf(ui().LBpl), copy);

    // No highlight in play list 2: no selection.
    load(ui().btn_Open, path("/music/1.mp3"));
    // -1 removes play list 2's highlight, so its copy gets no selected row.
    pl2().highlight(-1);
    ui().btn_OpenPL2->click();
    EXPECT_EQ(linesOf(ui().LBpl), pl2().Paths);
    EXPECT_TRUE(selectedRows(ui().LBpl).isEmpty());
    EXPECT_EQ(bar().panelText(2), "Open Play List 2");
    EXPECT_EQ(form->playListEditor().shows(), 22);
    EXPECT_TRUE(dialogs.boxes.empty());
}

// An empty play list only shows an Ok box with its message. The editor lines, the selection mode,
// the label, 20 and the status "None" all stay.
TEST_F(PlayLists, OpenAnEmptyPlayListOnlyTellsSo)
{
    ui().LBpl->addItems({"a", "b"});
    ui().Label1->setText("label");
    struct Case {
        QPushButton* button;
        const char* message;
    } cases[] = {{ui().btn_OpenPL1, "Play List 1 is Empty"}, {ui().btn_OpenPL2, "Play List 2 is Empty"}};
    for (const Case& c : cases) {
        dialogs.boxes.clear();
        c.button->click();
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, c.message);
        EXPECT_EQ(dialogs.boxes[0].buttons, Dialogs::Buttons::Ok);
        EXPECT_EQ(linesOf(ui().LBpl), QStringList({"a", "b"}));
        EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::ExtendedSelection);
        EXPECT_EQ(ui().Label1->text(), "label");
        EXPECT_EQ(form->playListEditor().shows(), 20);
        EXPECT_EQ(bar().panelText(2), "None");
    }
}

TEST_F(PlayLists, EditAsTextAndTakeTheLinesBack)
{
    ASSERT_TRUE(writeBytes(path("/l.m3u"), "/a.mp3\r\n\r\n/c.mp3\r\n/d.mp3\r\n"));
    load(ui().btn_OpenPlayList, path("/l.m3u"));
    ui().LBpl->item(2)->setSelected(true);

    // Edit1 shows the text editor at a fixed place over the list, editable and holding every line.
    form->Edit1->trigger();
    EXPECT_FALSE(ui().Memo1->isHidden());
    EXPECT_EQ(ui().Memo1->geometry(), QRect(22, 88, 560, 348));
    EXPECT_FALSE(ui().btn_EditClose->isHidden());
    EXPECT_EQ(ui().btn_EditClose->pos(), QPoint(546, 90));
    EXPECT_FALSE(ui().Memo1->isReadOnly());
    // Every line, whatever is selected.
    QTextDocument* doc = ui().Memo1->document();
    ASSERT_GE(doc->blockCount(), 4);
    EXPECT_EQ(doc->findBlockByNumber(0).text(), "/a.mp3");
    EXPECT_EQ(doc->findBlockByNumber(1).text(), "");
    EXPECT_EQ(doc->findBlockByNumber(3).text(), "/d.mp3");

    // The user rewrites the second line, adds a very long one and a comment.
    QTextCursor cursor(doc->findBlockByNumber(1));
    // The cursor is at the start of the empty second line, so that line becomes "#note".
    cursor.insertText("#note");
    cursor.movePosition(QTextCursor::End);
    // linesToText ended the text with a line end after "/d.mp3", so this adds a 5000-'L' line and
    // then two line ends.
    cursor.insertText(QString(5000, 'L') + "\n\n");
    ui().btn_EditClose->click();

    // Closing reads the lines back with textToLines at 4096: the long line is cut to 4096, and the
    // two final line ends leave one empty line. The label keeps its count from before the edit.
    EXPECT_EQ(linesOf(ui().LBpl),
              QStringList({"/a.mp3", "#note", "/c.mp3", "/d.mp3", QString(4096, 'L'), ""}));
    EXPECT_TRUE(ui().Memo1->isHidden());
    EXPECT_TRUE(ui().btn_EditClose->isHidden());
    EXPECT_EQ(ui().Label1->text(), "Items : 4");  // the count from before
    EXPECT_EQ(form->playListEditor().shows(), 23);
    EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::ExtendedSelection);

    // Opening and closing without a change gives the very same lines.
    const QStringList before = linesOf(ui().LBpl);
    form->Edit1->trigger();
    ui().btn_EditClose->click();
    EXPECT_EQ(linesOf(ui().LBpl), before);
}

// Delete1 removes the selected rows and does nothing when none is selected. The label keeps "Items
// : 5".
TEST_F(PlayLists, DeleteRemovesTheSelectedLinesInBothModes)
{
    ASSERT_TRUE(writeBytes(path("/l.m3u"), "a\r\nb\r\nc\r\nd\r\ne\r\n"));
    load(ui().btn_OpenPlayList, path("/l.m3u"));

    form->Delete1->trigger();  // nothing selected
    EXPECT_EQ(linesOf(ui().LBpl), QStringList({"a", "b", "c", "d", "e"}));

    ui().LBpl->item(1)->setSelected(true);
    ui().LBpl->item(3)->setSelected(true);
    form->Delete1->trigger();
    EXPECT_EQ(linesOf(ui().LBpl), QStringList({"a", "c", "e"}));
    EXPECT_EQ(ui().Label1->text(), "Items : 5");
    EXPECT_EQ(form->playListEditor().shows(), 23);

    files("/music", {"1.mp3", "2.mp3", "3.mp3"});
    load(ui().Bopen, path("/music/1.mp3"));
    pl1().highlight(1);
    ui().btn_OpenPL1->click();
    // In the copy of play list 1 the highlighted row 1 is selected, so it is the row deleted.
    form->Delete1->trigger();
    QStringList expected = pl1().Paths;
    expected.removeAt(1);
    EXPECT_EQ(linesOf(ui().LBpl), expected);
    EXPECT_EQ(ui().LBpl->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(form->playListEditor().shows(), 21);
    EXPECT_EQ(pl1().count(), 3);  // the broadcaster's list is untouched
}

// Saving writes each line followed by CR LF and replaces a longer file whole. It then empties the
// editor: the label is "", the status is "None", and shows() reports 20. The save dialog starts in
// /prog/PlayLists with the m3u filter and suffix.
TEST_F(PlayLists, SaveReplacesAFileAndResetsTheEditor)
{
    ASSERT_TRUE(writeBytes(path("/l.m3u"), "/a.mp3\r\n\r\n/b.mp3\n"));
    load(ui().btn_OpenPlayList, path("/l.m3u"));
    const QString target = path("/prog/PlayLists/old.m3u");
    ASSERT_TRUE(writeBytes(target, QByteArray(1000, 'z')));

    load(ui().btn_SavePlayList, target);
    EXPECT_EQ(readBytes(target), QByteArray("/a.mp3\r\n\r\n/b.mp3\r\n"));
    EXPECT_EQ(ui().LBpl->count(), 0);
    EXPECT_EQ(ui().Label1->text(), "");
    EXPECT_EQ(bar().panelText(2), "None");
    EXPECT_EQ(form->playListEditor().shows(), 20);
    EXPECT_TRUE(dialogs.boxes.empty());
    const auto& shown = dialogs.fileDialogs.back();
    EXPECT_EQ(shown.kind, ScriptedDialogs::FileDialog::Save);
    EXPECT_EQ(shown.filterOrTitle, "Play List Files (*.m3u)|*.m3u");
    EXPECT_EQ(shown.defaultSuffix, "m3u");
    EXPECT_EQ(shown.initialDir, path("/prog/PlayLists"));

    // An empty editor list writes a 0-byte file; cancel writes nothing.
    load(ui().btn_SavePlayList, target);
    EXPECT_EQ(QFileInfo(target).size(), 0);
    ui().LBpl->addItem("x");
    // Nothing is queued, so the save is cancelled: the file keeps 0 bytes and the line stays.
    ui().btn_SavePlayList->click();
    EXPECT_EQ(QFileInfo(target).size(), 0);
    EXPECT_EQ(ui().LBpl->count(), 1);
}

// When a save cannot create the file, it shows one error box and leaves the lines, the label, the
// status and 23 as they were, and no file appears.
TEST_F(PlayLists, SaveThatCannotWriteKeepsEverything)
{
    testfs::openUp(dir.path());
    ASSERT_TRUE(writeBytes(path("/l.m3u"), "/a.mp3\r\n"));
    load(ui().btn_OpenPlayList, path("/l.m3u"));
    ui().LBpl->item(0)->setText("typed");
    const QStringList targets{path("/no/such/folder/x.m3u"), path("/readonly/x.m3u")};
    ASSERT_TRUE(QDir().mkpath(path("/readonly")));  // root's folder, not writable for others

    for (const QString& target : targets) {
        dialogs.boxes.clear();
        {
            testfs::AsUnprivilegedUser user;
            load(ui().btn_SavePlayList, target);
        }
        ASSERT_EQ(errorBoxes().size(), 1u) << target.toStdString();
        EXPECT_EQ(errorBoxes()[0].text, "Cannot create file " + target + ".");
        EXPECT_EQ(linesOf(ui().LBpl), QStringList({"typed"}));
        EXPECT_EQ(ui().Label1->text(), "Items : 1");
        EXPECT_EQ(bar().panelText(2), "Open Play List from File");
        EXPECT_EQ(form->playListEditor().shows(), 23);
        EXPECT_FALSE(QFile::exists(target));
    }
}

// Play list 1 gets one.mp3 and two.mp3, then the m3u's entry, for 3. Play list 2 gets the m3u,
// then both files, for 3, with its position on two.mp3. The tree gives four audio files, since
// .git is skipped.
TEST_F(PlayLists, AUsersRoundTripThroughTheWindow)
{
    // Both broadcasters get a folder and an m3u.
    files("/music", {"one.mp3", "two.mp3"});
    ASSERT_TRUE(writeBytes(path("/music/set.m3u"), "/elsewhere/x.ogg\r\n"));
    load(ui().Bopen, path("/music/one.mp3"));
    load(ui().btn_openAdd, path("/music/set.m3u"));
    load(ui().btn_Open, path("/music/set.m3u"));
    load(ui().btn_OpenAdd2, path("/music/two.mp3"));
    EXPECT_EQ(pl1().count(), 3);
    EXPECT_EQ(pl2().count(), 3);
    EXPECT_EQ(pl2().Paths.value(pl2().Current), path("/music/two.mp3"));

    // Create from a tree, edit a line, delete two, save.
    files("/tree", {"a.mp3", "b.ogg", "sub/c.flac", "sub/d.wav", ".git/e.mp3"});
    dialogs.folders.push_back(path("/tree"));
    ui().btn_PlayList->click();
    ASSERT_EQ(ui().LBpl->count(), 4);

    form->Edit1->trigger();
    QTextCursor cursor(ui().Memo1->document()->findBlockByNumber(0));
    // KeepAnchor selects the whole first line, so insertText replaces it.
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText("/edited/first.mp3");
    ui().btn_EditClose->click();
    ui().LBpl->item(1)->setSelected(true);
    ui().LBpl->item(2)->setSelected(true);
    // Rows 1 and 2 are deleted, leaving the edited line and the tree's fourth file.
    form->Delete1->trigger();
    const QStringList shown = linesOf(ui().LBpl);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0], "/edited/first.mp3");

    const QString saved = path("/prog/PlayLists/mine.m3u");
    load(ui().btn_SavePlayList, saved);
    // The saved bytes are the two lines, each ending in CR LF.
    EXPECT_EQ(readBytes(saved), (shown.join("\r\n") + "\r\n").toUtf8());

    // And back into play list 1.
    load(ui().Bopen, saved);
    EXPECT_EQ(pl1().Paths, shown);
    // ">>" on the saved m3u gives exactly those lines, and Etitle becomes "mine".
    EXPECT_EQ(ui().Etitle->text(), "mine");
}

// ---- file names that are not valid UTF-8 ----

// A track named in Latin-1 ("Caf" + byte 0xE9), made by the test as bytes,
// keeps its bytes from the folder search through the m3u file and back into
// a broadcaster's play list, and the engine opens and plays it from there.
TEST_F(PlayLists, ALatin1NamedTrackKeepsItsBytesFromSearchToM3uToTheEngine)
{
    // The temporary path came from text, so its bytes are its UTF-8 form.
    const QByteArray folder = fileNameToBytes(path("/music"));
    ASSERT_TRUE(QDir().mkpath(path("/music")));
    const QByteArray fileBytes = folder + "/Caf\xE9.wav";
    // Qt cannot remove such a name when the folder goes: removed by its bytes.
    struct Unlink {
        QByteArray name;
        ~Unlink() { ::unlink(name.constData()); }
    } unlinkTrack{fileBytes};
    const std::string made = fixtures::makeTone(folder.toStdString(), "Caf\xE9.wav", fixtures::tone(440, 1.0));
    // The tone helper must report the path as these exact bytes, 0xE9 included.
    ASSERT_EQ(QByteArray::fromStdString(made), fileBytes);
    // exact keeps 0xE9 as a lone low surrogate; shown has U+FFFD in its place.
    const QString exact = fileNameFromBytes(fileBytes);
    const QString shown = path("/music/Caf\uFFFD.wav");

    dialogs.folders.push_back(path("/music"));
    ui().btn_PlayList->click();
    // The editor holds exact, while its widget shows the U+FFFD form.
    EXPECT_EQ(form->playListEditor().lines(), QStringList{exact});
    EXPECT_EQ(linesOf(ui().LBpl), QStringList{shown});  // shown as text, kept as bytes

    // Through the text mode unchanged, then saved: the file holds the bytes.
    form->Edit1->trigger();
    // The text mode shows the U+FFFD form, yet after a close without a change the saved file still
    // holds byte 0xE9, not the bytes of U+FFFD.
    EXPECT_EQ(ui().Memo1->toPlainText(), shown + "\n");
    ui().btn_EditClose->click();
    const QString m3u = path("/prog/PlayLists/latin1.m3u");
    load(ui().btn_SavePlayList, m3u);
    EXPECT_EQ(readBytes(m3u), fileBytes + "\r\n");

    // An m3u written by another tool with such a name, opened and saved again.
    const QString other = path("/other.m3u");
    ASSERT_TRUE(writeBytes(other, "#EXTM3U\r\n" + fileBytes + "\r\n/x/\xFF\xFE.mp3\r\n"));
    load(ui().btn_OpenPlayList, other);
    // Bytes from an m3u written elsewhere are kept the same way and saved back unchanged.
    EXPECT_EQ(form->playListEditor().lines(), QStringList({exact, fileNameFromBytes("/x/\xFF\xFE.mp3")}));
    load(ui().btn_SavePlayList, path("/again.m3u"));
    EXPECT_EQ(readBytes(path("/again.m3u")), fileBytes + "\r\n/x/\xFF\xFE.mp3\r\n");

    // Into play list 1 from the m3u, and from the folder when the file itself
    // is picked.
    load(ui().Bopen, m3u);
    EXPECT_EQ(pl1().Paths, QStringList{exact});
    ASSERT_EQ(pl1().count(), 1);
    EXPECT_EQ(pl1().item(0)->text(), QString("Caf\uFFFD.wav"));
    EXPECT_EQ(ui().Etitle->text(), "latin1");
    load(ui().Bopen, exact);
    EXPECT_EQ(pl1().Paths, QStringList{exact});
    EXPECT_EQ(pl1().Current, 0);

    // The engine opens Paths[0] by its bytes and decodes the 440 Hz tone.
    audio::Engine engine;
    ASSERT_TRUE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr)) << engine.BASS_ErrorGetCode();
    // The engine opens the file by the bytes of Paths[0], not by the shown text.
    const audio::HSTREAM stream = engine.BASS_StreamCreateFile(
        false, fileNameToBytes(pl1().Paths[0]).constData(), 0, 0, audio::BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u) << engine.BASS_ErrorGetCode();
    std::vector<char> buffer(44100 * 4 / 2);
    const audio::DWORD got = engine.BASS_ChannelGetData(stream, buffer.data(), audio::DWORD(buffer.size()));
    ASSERT_GT(got, 0u);
    // The decoded samples must peak within 10 Hz of the 440 Hz tone that was written.
    EXPECT_NEAR(fixtures::dominantPitch(fixtures::pcmFromBytes(buffer.data(), got)), 440.0, 10.0);
    engine.BASS_StreamFree(stream);
    engine.BASS_Free();
}

// ---- "Create" keeps the window alive ----

namespace {

// Lowers only A to Z of the extension, then looks it up among the editor's audio extensions.
bool isAudioName(const QString& name)
{
    return PlayListEditor::AudioExtensions.contains(asciiLower(extensionOf(name)));
}

}  // namespace

// A search of the whole machine answers Escape: it ends with what it has
// found so far, and while it runs the window takes no other input.
TEST_F(PlayLists, CreateOnTheRootEndsOnEscapeKeepingWhatItFound)
{
    // A search that starts at "/" would reach this file only late; the click below must end the
    // search before it gets there.
    files("/tree", {"late.mp3"});  // in the temporary folder, far into the search
    form->show();
    ui().TC1->setCurrentWidget(ui().TS3);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

    bool searchingSeen = false;
    // The timer fires only once the event loop turns, and that happens inside the search, because
    // click() returns only after the search has ended. At that moment searching() is true, the
    // click on btn_OpenPlayList must not get through, and Escape ends the search.
    QTimer::singleShot(0, [&] {
        searchingSeen = form->playListEditor().searching();
        QTest::mouseClick(ui().btn_OpenPlayList, Qt::LeftButton);  // held back
        QTest::keyClick(ui().LBpl, Qt::Key_Escape);
    });
    dialogs.folders.push_back(QStringLiteral("/"));
    ui().btn_PlayList->click();

    EXPECT_TRUE(searchingSeen);
    EXPECT_FALSE(form->playListEditor().searching());
    ASSERT_EQ(dialogs.fileDialogs.size(), 1u) << "a click went through during the search";
    EXPECT_EQ(dialogs.fileDialogs[0].kind, ScriptedDialogs::FileDialog::Folder);
    const QStringList found = form->playListEditor().lines();
    EXPECT_FALSE(found.contains(path("/tree/late.mp3")));
    // Every name found is an audio file, the label counts them, shows() reports a scan and "/" is
    // remembered.
    for (const QString& name : found) EXPECT_TRUE(isAudioName(name)) << name.toStdString();
    EXPECT_EQ(ui().Label1->text(), "Files found: " + QString::number(found.size()));
    EXPECT_EQ(form->playListEditor().shows(), PlayListEditor::ShowsFolderScan);
    EXPECT_EQ(form->RememberedScanFolder, "/");
}

// Closing the window during a search ends the search, and the window closes
// (settings written) once it has.
TEST_F(PlayLists, ClosingTheWindowDuringCreateEndsTheSearchThenCloses)
{
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QString settings = path("/prog/Settings.ini");
    // The settings file is absent at first, so its later presence shows that the close went
    // through.
    ASSERT_FALSE(QFile::exists(settings));

    bool closedAtOnce = true;
    QTimer::singleShot(0, [&] { closedAtOnce = form->close(); });
    dialogs.folders.push_back(QStringLiteral("/"));
    ui().btn_PlayList->click();

    EXPECT_FALSE(closedAtOnce);  // held until the search has ended
    EXPECT_FALSE(form->playListEditor().searching());
    EXPECT_EQ(form->playListEditor().shows(), PlayListEditor::ShowsFolderScan);
    // Waits up to 5000 ms for the held-back close to hide the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000));
    EXPECT_TRUE(QFile::exists(settings));
}
