// The main window's start-up and shutdown with a scripted library and
// scripted dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QTest>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QCheckBox>

#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "cast_broadcast/CastBroadcast.h"
#include "server_broadcast/ServerBroadcast.h"
#include "ui/StatusBar.h"
#include "ui/TrackListBox.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"
#include "track_info/TrackInfo.h"

namespace {

// Each test gets a fresh temporary program folder, a scripted audio library whose calls are
// recorded, and scripted dialogs that record each box and hand out queued answers. The window
// itself is built only when a test calls create(), so a test can set up the script first.
class Window : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    // The names passed in start with "/" because they are appended straight onto the folder path.
    QString path(const char* name) const { return dir.path() + QString::fromLatin1(name); }
    // FormCreate returns false on a fatal start-up failure, and the tests check that value.
    bool create()
    {
        form = std::make_unique<TForm1>(audio, dialogs, dir.path());
        return form->FormCreate();
    }
    // The action starts as Free; FormClose lowers it to None when the close is declined.
    TForm1::CloseAction close()
    {
        TForm1::CloseAction action = TForm1::CloseAction::Free;
        form->FormClose(action);
        return action;
    }
    // A short line is written so the file exists and is not empty. An ASSERT here returns only
    // from this helper, not from the calling test.
    static void touch(const QString& p)
    {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x\r\n");
    }
};

}  // namespace

TEST_F(Window, StartUpPreparesTheWindow)
{
    // With three scripted rates, the combo must list them in the same order as decimal text.
    audio.rates = std::vector<audio::DWORD>{32000, 128000, 320000};
    ASSERT_TRUE(create());
    auto& ui = form->ui();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Orvane"));
    EXPECT_EQ(form->size(), QSize(652, 469));
    EXPECT_EQ(form->pos(), QPoint(80, 40));
    QStringList items;
    for (int i = 0; i < ui.CBrates->count(); ++i) items << ui.CBrates->itemText(i);
    EXPECT_EQ(items, QStringList({"32000", "128000", "320000"}));
    EXPECT_EQ(ui.TC1->currentIndex(), 0);
    // The two play list boxes, empty, at their places.
    ASSERT_NE(form->playList1(), nullptr);
    ASSERT_NE(form->playList2(), nullptr);
    EXPECT_EQ(form->playList1()->parentWidget(), ui.TS1);
    EXPECT_EQ(form->playList1()->geometry(), QRect(4, 73, 634, 342));
    EXPECT_EQ(form->playList2()->parentWidget(), ui.TS2);
    EXPECT_EQ(form->playList2()->geometry(), QRect(0, 140, 634, 276));
    EXPECT_EQ(form->playList1()->count(), 0);
    EXPECT_EQ(form->playList2()->Current, 0);
    // Library steps in order; nothing shown.
    std::vector<std::string> expected{"BASS_GetVersion", "BASS_Init", "BASS_WMA_EncodeGetRates",
                                      "BASS_SetConfig 0 1000"};
    std::vector<std::string> steps;
    for (const auto& c : audio.calls)
        if (c.rfind("BASS_PluginLoad", 0) != 0) steps.push_back(c);
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(dialogs.boxes.empty());
    // The pop-up menu of the editor list.
    ASSERT_NE(form->PM1, nullptr);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("Edit"));
    EXPECT_EQ(form->Delete1->text(), QStringLiteral("Delete"));
}

TEST_F(Window, EmptyRateListIsNotAnError)
{
    // An empty rate list differs from the reset optional in the "codec" case below: here start-up
    // goes on with no selection and no box.
    audio.rates = std::vector<audio::DWORD>{};
    ASSERT_TRUE(create());
    EXPECT_EQ(form->ui().CBrates->count(), 0);
    EXPECT_EQ(form->ui().CBrates->currentIndex(), -1);
    EXPECT_TRUE(dialogs.boxes.empty());
}

// Each case breaks one step of the script. FormCreate must then fail with exactly one ownerless Ok
// box, no config call, a hidden window and no Settings.ini. initCalled tells whether the failure
// comes before or after BASS_Init: only the version check fails before it.
TEST_F(Window, FatalStartUpFailuresShowTheirBoxAndWriteNothing)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedAudio&)> script;
        const char* text;
        const char* title;
        Dialogs::Icon icon;
        bool initCalled;
    } cases[] = {
        {"version", [](ScriptedAudio& a) { a.version = 0x02030000; }, "An incorrect version of BASS.DLL was loaded", "",
         Dialogs::Icon::Error, false},
        {"device", [](ScriptedAudio& a) { a.initSucceeds = false; }, "Can't initialize device", "Error",
         Dialogs::Icon::None, true},
        {"codec", [](ScriptedAudio& a) { a.rates.reset(); }, "Can't find codec", "Error", Dialogs::Icon::None, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own folder, library and dialogs, so the boxes and calls of one case
        // never count in another.
        QTemporaryDir d;
        ScriptedAudio a;
        ScriptedDialogs dl;
        c.script(a);
        TForm1 f(a, dl, d.path());
        EXPECT_FALSE(f.FormCreate());
        ASSERT_EQ(dl.boxes.size(), 1u);
        EXPECT_EQ(dl.boxes[0].text, QString::fromLatin1(c.text));
        EXPECT_EQ(dl.boxes[0].title, QString::fromLatin1(c.title));
        EXPECT_EQ(dl.boxes[0].icon, c.icon);
        EXPECT_EQ(dl.boxes[0].buttons, Dialogs::Buttons::Ok);
        EXPECT_FALSE(dl.boxes[0].hadOwner);
        EXPECT_EQ(a.called("BASS_Init"), c.initCalled);
        EXPECT_FALSE(a.called("BASS_SetConfig"));
        EXPECT_FALSE(f.isVisible());
        EXPECT_FALSE(QFile::exists(d.path() + "/Settings.ini"));
    }
}

TEST_F(Window, IdleCloseAsksNothingAndShutsDownInOrder)
{
    // A PlayedSongs.txt from before start-up must be gone after an idle close.
    touch(path("/PlayedSongs.txt"));  // left behind by an earlier run
    ASSERT_TRUE(create());
    // The start-up calls are cleared, so only the shutdown sequence is compared.
    audio.calls.clear();
    EXPECT_EQ(close(), TForm1::CloseAction::Free);
    EXPECT_TRUE(dialogs.boxes.empty());
    // The server broadcast's stop releases its (absent) stream and encoder
    // before the library goes.
    EXPECT_EQ(audio.calls, (std::vector<std::string>{"BASS_StreamFree 0", "BASS_WMA_EncodeClose 0",
                                                     "BASS_PluginFree 0", "BASS_Free"}));
    EXPECT_TRUE(QFile::exists(path("/Settings.ini")));
    // Its client log, empty, is written all the same.
    EXPECT_TRUE(QFile::exists(path("/Clients.txt")));
    EXPECT_EQ(QFileInfo(path("/Clients.txt")).size(), 0);
    EXPECT_FALSE(QFile::exists(path("/PlayedSongs.txt")));
}

TEST_F(Window, CloseDuringABroadcastAsksFirst)
{
    // This runs once per broadcast kind, named by its start button's object name. In each run a No
    // answer must leave everything as it was, and a Yes then closes.
    for (const char* button : {"Bstart", "btn_start"}) {
        SCOPED_TRACE(button);
        QTemporaryDir d;
        ScriptedAudio a;
        ScriptedDialogs dl;
        TForm1 f(a, dl, d.path());
        ASSERT_TRUE(f.FormCreate());
        // A broadcast that really runs: the question follows its state, not a caption.
        if (QLatin1String(button) == QLatin1String("Bstart")) {
            f.ui().Eport->setText(QStringLiteral("8080"));
            f.ui().CBrates->setCurrentIndex(0);
            // The server broadcast is started directly, and isRunning confirms it is live before
            // the close is tried.
            f.serverBroadcast().StartServerBroadcast();
            ASSERT_TRUE(f.serverBroadcast().isRunning());
        } else {
            // The cast gets a scripted stream for its one track, so it has something to play.
            a.streams["/music/a.mp3"] = 176400;
            f.playList2()->appendEntries({QStringLiteral("/music/a.mp3")});
            f.castBroadcast().StartCastBroadcast();
            // Its login comes back from a worker.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !f.castBroadcast().loggingIn(); }, 3000));
            ASSERT_TRUE(f.castBroadcast().isRunning());
        }
        EXPECT_EQ(f.findChild<QPushButton*>(QString::fromLatin1(button))->text(), QStringLiteral("Stop"));
        f.serverBroadcast().ServerClientLog.add(QStringLiteral("a line"));
        QFile played(d.path() + "/PlayedSongs.txt");
        ASSERT_TRUE(played.open(QIODevice::WriteOnly));
        played.close();

        // The answer is queued before FormClose, because the scripted dialog takes it when the
        // question box is shown.
        dl.answers.push_back(Dialogs::Answer::No);
        TForm1::CloseAction action = TForm1::CloseAction::Free;
        f.FormClose(action);
        EXPECT_EQ(action, TForm1::CloseAction::None);
        ASSERT_EQ(dl.boxes.size(), 1u);
        EXPECT_EQ(dl.boxes[0].text, QStringLiteral("Are yor sure? Radio Broadcast in Progress!"));
        EXPECT_EQ(dl.boxes[0].title, QStringLiteral("Confirm"));
        EXPECT_EQ(dl.boxes[0].icon, Dialogs::Icon::Question);
        EXPECT_EQ(dl.boxes[0].buttons, Dialogs::Buttons::YesNo);
        // Declined: the library is not freed, no settings are written, and the played-songs file
        // and client log are untouched.
        EXPECT_FALSE(a.called("BASS_Free"));
        EXPECT_FALSE(QFile::exists(d.path() + "/Settings.ini"));
        EXPECT_TRUE(QFile::exists(d.path() + "/PlayedSongs.txt"));
        EXPECT_EQ(f.serverBroadcast().ServerClientLog.count(), 1);

        // The same action variable is reused; the Yes answer must raise it back to Free and run
        // the full shutdown.
        dl.answers.push_back(Dialogs::Answer::Yes);
        f.FormClose(action);
        EXPECT_EQ(action, TForm1::CloseAction::Free);
        EXPECT_TRUE(a.called("BASS_Free"));
        EXPECT_TRUE(QFile::exists(d.path() + "/Settings.ini"));
    }
}

TEST_F(Window, FilterFromScriptedAddOns)
{
    // No Plug-ins folder: the two fixed entries only.
    ASSERT_TRUE(create());
    // With no plug-ins, "All Audio Files" ends with ";" and the built-in entry keeps "*.wav*" as
    // it is written.
    EXPECT_EQ(form->openDialogFilter(),
              QStringLiteral("All Audio Files|*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.m3u;|BASS built-in|"
                             "*.mp3;*.mp2;*.mp1;*.ogg;*.wav*;*.aif;*.m3u"));
}

TEST_F(Window, ShowAudioErrorCarriesTheErrorCode)
{
    ASSERT_TRUE(create());
    // The scripted library's last error code appears in the box title.
    audio.lastError = 41;
    form->ShowAudioError(QStringLiteral("Couldn't start decoding!"));
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Couldn't start decoding!"));
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Error code: 41"));
    // Unlike the fatal start-up boxes, this box has the window as its owner.
    EXPECT_TRUE(dialogs.boxes[0].hadOwner);
}

TEST_F(Window, ATerminationRequestClosesABroadcastingWindowWithoutAsking)
{
    ASSERT_TRUE(create());
    const QString track = path("/t.mp3");
    audio.streams[track.toStdString()] = 176400;
    form->playList1()->appendEntries({track});
    form->ui().Eport->setText(QStringLiteral("8000"));
    form->ui().Bstart->click();
    ASSERT_EQ(form->ui().Bstart->text(), QStringLiteral("Stop"));
    form->show();
    // The close goes through even with the server broadcast running. It shows no question, closes
    // the one network encoder and still writes the client log and the settings.
    EXPECT_TRUE(form->closeWithoutConfirmation());
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
    EXPECT_TRUE(audio.wmaServers.empty());
    EXPECT_EQ(audio.closedWmaServers.size(), 1u);
    EXPECT_TRUE(QFile::exists(path("/Clients.txt")));
    EXPECT_TRUE(QFile::exists(path("/Settings.ini")));
}

TEST_F(Window, StartOptionsLoadTheListsPressStartAndMinimise)
{
    ASSERT_TRUE(create());
    QStringList tracks;
    for (const char* name : {"/a.mp3", "/b.mp3"}) {
        tracks << path(name);
        audio.streams[path(name).toStdString()] = 176400;
    }
    QFile m3u(path("/Night.m3u"));
    ASSERT_TRUE(m3u.open(QIODevice::WriteOnly));
    // The list is written as CR LF lines with a final terminator, one full path per line.
    m3u.write((tracks.join("\r\n") + "\r\n").toUtf8());
    m3u.close();
    form->ui().Eport->setText(QStringLiteral("8000"));
    form->show();

    StartOptions options;
    options.serverList = path("/Night.m3u");
    options.startServer = true;
    options.minimized = true;
    options.repeatServer = true;
    options.randomCast = true;
    // The box is set before the options are applied, so the test can show that an option left
    // unset does not clear it.
    form->ui().chk_repeat->setChecked(true);  // as Settings.ini gave it
    options.evenLoudness = true;
    options.loudnessTarget = -20.0;
    // The only list given is the server list, so the cast list stays empty and its button still
    // says Start. The server list's file name without its extension becomes the title, and the
    // server starts at the default rate of 128000 on port 8000.
    applyStartOptions(*form, options);
    EXPECT_TRUE(form->ui().ChBrepeat->isChecked());
    EXPECT_FALSE(form->ui().chk_random1->isChecked());
    EXPECT_TRUE(form->ui().chk_repeat->isChecked()) << "an option not given leaves the box as it was";
    EXPECT_TRUE(form->ui().chk_random2->isChecked());
    EXPECT_TRUE(form->chk_EvenLoudness->isChecked());
    EXPECT_FALSE(form->chk_TagTitles->isChecked());
    EXPECT_TRUE(form->trackInfo()->evenLoudness());
    EXPECT_EQ(form->trackInfo()->targetLufs(), -20.0);
    EXPECT_EQ(form->playList1()->Paths, tracks);
    EXPECT_EQ(form->ui().Etitle->text(), QStringLiteral("Night"));
    EXPECT_EQ(form->ui().Bstart->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(audio.called("BASS_WMA_EncodeOpenNetwork 128000 8000"));
    EXPECT_EQ(form->playList2()->count(), 0);
    EXPECT_EQ(form->ui().btn_start->text(), QStringLiteral("Start"));
    EXPECT_TRUE(form->isMinimized());
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
}

TEST(CommandLine, OptionsAndTheirErrors)
{
    QTemporaryDir dir;
    const QString m3u = dir.path() + "/list.m3u";
    QFile f(m3u);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString text = dir.path() + "/notes.txt";
    QFile t(text);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.close();
    const QString binary = dir.path() + "/program.m3u";
    QFile b(binary);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    // The length argument keeps the embedded zero bytes, so the file holds all 12 bytes under a
    // .m3u name.
    b.write(QByteArray("\x7F" "ELF\x02\x01\x01\0\0\0\0\0", 12));
    b.close();

    struct Case {
        const char* name;
        QStringList args;
        bool ok;
        int exitCode;
    };
    const Case cases[] = {
        {"nothing", {}, true, 0},
        {"both lists and starts", {"-1", m3u, "--cast-list", m3u, "--start-server", "--start-cast", "-m"}, true, 0},
        {"repeat and random", {"--repeat-server", "--random-server", "--repeat-cast", "--random-cast"}, true, 0},
        {"repeat with a value", {"--repeat-server=1"}, false, 2},
        {"unknown option", {"--frobnicate"}, false, 2},
        {"missing list", {"--server-list", dir.path() + "/gone.m3u"}, false, 2},
        {"folder as list", {"--cast-list", dir.path()}, false, 2},
        {"not an m3u", {"-2", text}, false, 2},
        {"not a text file", {"--server-list", binary}, false, 2},
        {"list twice", {"-1", m3u, "-1", m3u}, false, 2},
        {"stray argument", {m3u}, false, 2},
        {"option without its file", {"--server-list"}, false, 2},
        {"even loudness, tag titles, a target", {"--even-loudness", "--tag-titles", "--loudness-target", "-23"}, true, 0},
        {"a target with its unit", {"--loudness-target=-14.5 LUFS"}, true, 0},
        {"a target out of range", {"--loudness-target", "-3"}, false, 2},
        {"a target that is no number", {"--loudness-target", "loud"}, false, 2},
        {"a target twice", {"--loudness-target", "-16", "--loudness-target", "-18"}, false, 2},
        {"a target without its value", {"--loudness-target"}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program name goes first, as in argv. Each rejected case must leave the options empty
        // and give exit code 2.
        const ParsedCommandLine r = parseCommandLine(QStringList{"orvane"} + c.args);
        EXPECT_EQ(r.options.has_value(), c.ok);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
    // "-1" fills serverList and "--cast-list" fills castList, and the start and minimise flags are
    // all set.
    const ParsedCommandLine all =
        parseCommandLine({"orvane", "-1", m3u, "--cast-list", m3u, "--start-server", "--start-cast", "-m"});
    ASSERT_TRUE(all.options);
    EXPECT_EQ(all.options->serverList, m3u);
    EXPECT_EQ(all.options->castList, m3u);
    EXPECT_TRUE(all.options->startServer && all.options->startCast && all.options->minimized);
    EXPECT_FALSE(all.options->repeatServer || all.options->randomServer || all.options->repeatCast ||
                 all.options->randomCast);
    const ParsedCommandLine order = parseCommandLine({"orvane", "--repeat-server", "--random-cast"});
    ASSERT_TRUE(order.options);
    EXPECT_TRUE(order.options->repeatServer && order.options->randomCast);
    EXPECT_FALSE(order.options->randomServer || order.options->repeatCast);
    // Loudness options that are not given stay unset.
    EXPECT_FALSE(all.options->evenLoudness || all.options->tagTitles || all.options->loudnessTarget);
    const ParsedCommandLine loud = parseCommandLine({"orvane", "--even-loudness", "--tag-titles", "--loudness-target", "-23"});
    ASSERT_TRUE(loud.options);
    EXPECT_EQ(loud.options->evenLoudness, std::optional<bool>(true));
    EXPECT_EQ(loud.options->tagTitles, std::optional<bool>(true));
    EXPECT_EQ(loud.options->loudnessTarget, std::optional<double>(-23.0));
}

// Qt's own options are removed wherever they stand before "--": with one or two dashes, with a
// separate or attached value. The program's options and the values that follow them stay, while a
// Qt option name standing after one of them is still removed. Unknown options, and a Qt option
// written with "=value", stay so that the later check can reject them.
TEST(CommandLine, WindowSystemOptionsAreLeftToQt)
{
    // Taken out before the check, as QApplication takes them; ours stay.
    struct Case {
        const char* name;
        QStringList args, kept;
    } cases[] = {
        {"platform with its value", {"-platform", "offscreen", "-m"}, {"-m"}},
        {"two dashes and an attached value", {"--platform=xcb", "--display", ":1", "--start-server"}, {"--start-server"}},
        {"style forms", {"-style", "fusion", "-stylesheet=a.qss", "-reverse"}, {}},
        {"our own options and values stay", {"-1", "a.m3u", "--cast-list", "-platform"}, {"-1", "a.m3u", "--cast-list"}},
        {"Qt takes its options wherever they stand, as QApplication does", {"-1", "-reverse"}, {"-1"}},
        {"unknown options stay for the check", {"--frobnicate", "-reverse=1"}, {"--frobnicate", "-reverse=1"}},
        {"after --, nothing is an option", {"-m", "--", "-platform", "x"}, {"-m", "--", "-platform", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutWindowSystemOptions(QStringList{"orvane"} + c.args), QStringList{"orvane"} + c.kept);
    }
}
