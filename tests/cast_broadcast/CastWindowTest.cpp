// The "SHOUDCast Source" tab in the real main window with the scripted audio
// library and scripted dialogs: the Start/Stop button and the local server,
// the start's failures, the stop and the listener log file, the playback
// loop, the statistics poll, titles, encoder notices and the reconnection.
#include <gtest/gtest.h>

#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QHelpEvent>
#include <QToolTip>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include "app/MainWindow.h"
#include "ui/StatusBar.h"
#include "cast_broadcast/CastBroadcast.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "playlists/PlayListEditor.h"
#include "ui/TrackListBox.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"
#include "util/Process.h"

using namespace audio;

namespace {

const QString kPanel0 = QStringLiteral("SHOUDCast Clients Number : 0");
const QStringList kAllFields{"ed_server", "ed_Password", "ed_Name", "ed_genre",
                             "ed_url",    "ed_desc",     "chk_public", "cb_Bitrate"};

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

QString shoutListener(const QString& host, const QString& uid)
{
    return QStringLiteral("<LISTENER><HOSTNAME>%1</HOSTNAME><USERAGENT>x</USERAGENT><UID>%2</UID></LISTENER>")
        .arg(host, uid);
}

std::string shoutReply(const QString& count, const QStringList& listeners)
{
    return (QStringLiteral("<SHOUTCASTSERVER><CURRENTLISTENERS>") + count +
            QStringLiteral("</CURRENTLISTENERS><LISTENERS>") + listeners.join(QString()) +
            QStringLiteral("</LISTENERS></SHOUTCASTSERVER>"))
        .toStdString();
}

class Cast : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString prog;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    void SetUp() override
    {
        prog = dir.path() + "/prog";
        ASSERT_TRUE(QDir().mkpath(prog));
        form = std::make_unique<TForm1>(audio, dialogs, prog);
        ASSERT_TRUE(form->FormCreate());
        cast().setReconnectStepMs(10);
        cast().setLocalServerWaitMs(0);
        ui().chk_AutoReconnect->setChecked(false);
    }
    void TearDown() override
    {
        // No local server left behind.
        form->localShoutcastServer().StopShoutcastServer();
        form.reset();
    }

    Ui::TForm1& ui() { return form->ui(); }
    CastBroadcast& cast() { return form->castBroadcast(); }
    TTrackListBox& pl2() { return *form->playList2(); }
    TStatusBar& bar() { return *ui().StBar; }
    QString clientsShc() const { return prog + "/ClientsSHC.txt"; }

    // Play list 2 of /music/<name>.mp3 entries; all open unless told.
    void list(const QStringList& names, const QStringList& unopenable = {})
    {
        QStringList paths;
        for (const QString& n : names) {
            paths << "/music/" + n + ".mp3";
            if (!unopenable.contains(n)) audio.streams["/music/" + n.toStdString() + ".mp3"] = 1000;
        }
        pl2().appendEntries(paths);
        pl2().Current = 0;
    }
    // A local server that starts and runs until ended.
    void installServer()
    {
        ASSERT_TRUE(QDir().mkpath(prog + "/SHOUTcast"));
        ASSERT_TRUE(QFile::copy(FAKE_SC_SERV, prog + "/SHOUTcast/sc_serv"));
        QFile::setPermissions(prog + "/SHOUTcast/sc_serv", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    HSTREAM playing() { return cast().castStream(cast().castSlot()); }
    std::string pathOf(HSTREAM h) { return audio.openStreams.count(h) ? audio.openStreams[h].path : "<freed>"; }
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) cast().TimerTimer();
    }
    // The ticks up to the next poll, the playing track going on.
    void tickToPoll() { tick(100 - cast().castTicks() % 100); }
    // A start has come to its end (on the air, or stopped): its login runs on
    // a worker and the local server is waited for, both as events.
    bool loginDone()
    {
        return QTest::qWaitFor(
            [&] { return !cast().loggingIn() && (cast().Timer().isActive() || !cast().isRunning()); }, 3000);
    }
    // The local server's end after a stop is an event too.
    bool serverGone()
    {
        return QTest::qWaitFor([&] { return form->localShoutcastServer().ShoutcastProcess() == 0; }, 3000);
    }
    void startAt(int index)
    {
        pl2().highlight(index);
        cast().StartCastBroadcast();
        ASSERT_TRUE(loginDone());
        ASSERT_TRUE(cast().isRunning());
    }
    // The stopped state as the Stop button leaves it.
    void expectStopped()
    {
        EXPECT_FALSE(cast().isRunning());
        EXPECT_EQ(ui().btn_start->text(), "Start");
        EXPECT_EQ(fields(), kAllFields);
        EXPECT_FALSE(cast().Timer().isActive());
        EXPECT_EQ(bar().panelText(1), kPanel0);
        EXPECT_EQ(cast().castEncoder(), 0u);
        EXPECT_TRUE(audio.encoders.empty());
        EXPECT_TRUE(audio.openStreams.empty());
    }
    QStringList fields()
    {
        QStringList enabled;
        for (QWidget* w : std::initializer_list<QWidget*>{ui().ed_server, ui().ed_Password, ui().ed_Name,
                                                          ui().ed_genre, ui().ed_url, ui().ed_desc, ui().chk_public,
                                                          ui().cb_Bitrate})
            if (w->isEnabled()) enabled << w->objectName();
        return enabled;
    }
    int callIndex(const std::string& prefix)
    {
        for (std::size_t i = 0; i < audio.calls.size(); ++i)
            if (audio.calls[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    }
};


}  // namespace

// ------------------------------------------------------------------ button

TEST_F(Cast, ButtonWithAnEmptyListDoesNothing)
{
    installServer();
    ui().btn_start->click();
    EXPECT_FALSE(audio.called("BASS_StreamCreateFile"));
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_TRUE(serverGone());
    EXPECT_EQ(ui().btn_start->text(), "Start");
}

TEST_F(Cast, ButtonWithoutALocalServerDoesNotStart)
{
    list({"a"});
    ui().btn_start->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "Can't Start SHOUTcast server!");
    EXPECT_EQ(dialogs.boxes[0].title, "Orvane");
    EXPECT_FALSE(audio.called("BASS_StreamCreateFile"));
    EXPECT_FALSE(cast().isRunning());
}

TEST_F(Cast, ButtonStartsServerAndCastThenStopsBoth)
{
    installServer();
    list({"a", "b.c", "d"});
    ui().ed_server->setText("127.0.0.1:8123");
    ui().cb_Bitrate->setCurrentIndex(ui().cb_Bitrate->findText("192"));
    pl2().highlight(1);
    ui().btn_start->click();
    ASSERT_TRUE(loginDone());

    const qint64 server = form->localShoutcastServer().ShoutcastProcess();
    ASSERT_NE(server, 0);
    EXPECT_EQ(FindProcessByPath(prog + "/SHOUTcast/sc_serv"), server);
    ASSERT_TRUE(cast().isRunning()) << dialogs.boxTexts().join("|").toStdString();
    EXPECT_TRUE(dialogs.boxes.empty());

    // The start's steps, in order; the notice is registered last.
    const HSTREAM s0 = cast().castStream(0);
    ASSERT_NE(s0, 0u);
    EXPECT_EQ(pathOf(s0), "/music/b.c.mp3");
    const HENCODE enc = cast().castEncoder();
    ASSERT_TRUE(audio.encoders.count(enc));
    EXPECT_EQ(audio.encoders[enc].cmdline, "lame -r -x -s 44100 -b 192 -");
    EXPECT_EQ(audio.encoders[enc].flags, BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND);
    std::vector<int> order{callIndex("BASS_StreamCreateFile /music/b.c.mp3"), callIndex("BASS_Encode_Start"),
                           callIndex("BASS_Encode_CastInit 127.0.0.1:8123"), callIndex("BASS_ChannelPlay"),
                           callIndex("BASS_ChannelSetAttribute"), callIndex("BASS_Encode_SetNotify")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.front() >= 0);
    EXPECT_EQ(audio.openStreams[s0].volume, 0.0f);
    EXPECT_TRUE(audio.openStreams[s0].playing);
    EXPECT_EQ(audio.encoders[enc].notify != nullptr, true);
    // A start sends the title once.
    EXPECT_EQ(audio.castTitles, (std::vector<std::string>{"b.c"}));
    EXPECT_EQ(ui().ed_TrackTitle->text(), "b.c");
    EXPECT_TRUE(ui().ed_TrackTitle->isEnabled());
    EXPECT_EQ(ui().ed_TrackTitle->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(pl2().Current, 2);
    EXPECT_TRUE(fields().isEmpty());
    EXPECT_TRUE(ui().chk_AutoReconnect->isEnabled());
    EXPECT_TRUE(cast().Timer().isActive());
    EXPECT_EQ(cast().Timer().interval(), 100);

    bar().setPanelText(1, "SHOUDCast Clients Number : 4");
    ui().btn_start->click();
    EXPECT_FALSE(cast().isRunning());
    EXPECT_TRUE(serverGone());
    EXPECT_TRUE(QTest::qWaitFor([&] { return FindProcessByPath(prog + "/SHOUTcast/sc_serv") == 0; }, 3000));
    EXPECT_EQ(bar().panelText(1), kPanel0);
    EXPECT_EQ(fields(), kAllFields);
    EXPECT_FALSE(cast().Timer().isActive());
    EXPECT_FALSE(audio.encoders.count(enc));
    EXPECT_FALSE(audio.openStreams.count(s0));
    EXPECT_EQ(cast().castEncoder(), 0u);
    EXPECT_EQ(pl2().Current, 1);
    EXPECT_EQ(ui().ed_TrackTitle->text(), "");
    EXPECT_TRUE(ui().ed_TrackTitle->isEnabled());
    EXPECT_EQ(readAll(clientsShc()), "");  // created, empty
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(Cast, TheEndOfTheListStopsTheLocalServerAsStopDoes)
{
    installServer();
    list({"a", "b"});
    ui().ed_server->setText("127.0.0.1:8123");
    ui().btn_start->click();
    ASSERT_TRUE(loginDone());
    ASSERT_TRUE(cast().isRunning()) << dialogs.boxTexts().join("|").toStdString();
    ASSERT_NE(form->localShoutcastServer().ShoutcastProcess(), 0);
    bar().setPanelText(1, "SHOUDCast Clients Number : 2");

    // Both tracks end; without Repeat the cast ends at the list's end.
    audio.finish(playing());
    cast().TimerTimer();
    ASSERT_TRUE(cast().isRunning());
    audio.finish(playing());
    cast().TimerTimer();
    EXPECT_FALSE(cast().isRunning());
    EXPECT_EQ(ui().btn_start->text(), "Start");
    EXPECT_TRUE(serverGone());
    EXPECT_TRUE(QTest::qWaitFor([&] { return FindProcessByPath(prog + "/SHOUTcast/sc_serv") == 0; }, 3000));
    EXPECT_EQ(bar().panelText(1), kPanel0);
    EXPECT_EQ(pl2().Current, 0);
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join("|").toStdString();
}

TEST_F(Cast, TypedTitlesGoOutOnceTheTypingSettles)
{
    list({"a", "b"});
    startAt(0);
    audio.castTitles.clear();
    // Typed key by key: nothing goes out while the operator types.
    ui().ed_TrackTitle->selectAll();
    QTest::keyClicks(ui().ed_TrackTitle, "Morning News");
    EXPECT_TRUE(audio.castTitles.empty());
    // About a second after the last key, the whole title, once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !audio.castTitles.empty(); }, 3000));
    EXPECT_EQ(audio.castTitles, (std::vector<std::string>{"Morning News"}));
    // Enter sends at once; so does leaving the box (the Artist box alike).
    QTest::keyClicks(ui().ed_TrackTitle, " Live");
    QTest::keyClick(ui().ed_TrackTitle, Qt::Key_Return);
    EXPECT_EQ(audio.castTitles.back(), "Morning News Live");
    QTest::keyClicks(ui().ed_Artist, "DJ");
    QTest::keyClick(ui().ed_Artist, Qt::Key_Enter);
    EXPECT_EQ(audio.castTitles, (std::vector<std::string>{"Morning News", "Morning News Live", "DJ - Morning News Live"}));
    // The loop's title goes at once and takes the place of one being typed.
    QTest::keyClicks(ui().ed_TrackTitle, "!");
    audio.finish(playing());
    cast().TimerTimer();
    EXPECT_EQ(audio.castTitles.back(), "DJ - b");
    const size_t sent = audio.castTitles.size();
    QTest::keyClick(ui().ed_TrackTitle, Qt::Key_Return);
    EXPECT_EQ(audio.castTitles.size(), sent);
}

TEST_F(Cast, ButtonJudgesByTheCastsStateAndDoubleClickStartsOrQueues)
{
    installServer();
    list({"a", "b", "c"});
    pl2().highlight(2);
    cast().PlayList2DblClick();  // stopped: the click starts at that entry
    ASSERT_TRUE(loginDone());
    ASSERT_TRUE(cast().isRunning());
    EXPECT_EQ(pathOf(playing()), "/music/c.mp3");

    // Running: a double-click only names the entry to play next.
    const std::size_t callsBefore = audio.calls.size();
    pl2().highlight(0);
    cast().PlayList2DblClick();
    EXPECT_EQ(pl2().Current, 0);
    EXPECT_EQ(audio.calls.size(), callsBefore);
    EXPECT_EQ(pathOf(playing()), "/music/c.mp3");

    // Between a track's end and the next tick both slots are idle: the
    // cast still runs, and the button stops it.
    audio.finish(playing());
    ui().btn_start->click();
    expectStopped();
}

// ------------------------------------------------------------------ start failures

TEST_F(Cast, StartFailuresShowTheLibraryErrorAndLeaveTheCastStopped)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedAudio&)> script;
        QString text;
        QString title;  // with the library's error code
        bool encoderKept;
    } cases[] = {
        // (Nothing from the selected entry to the list's end opens.)
        {"file",
         [](ScriptedAudio& a) {
             a.streams.erase("/music/a.mp3");
             a.streams.erase("/music/b.mp3");
         },
         "Couldn't start decoding!", "Error code: 41", false},
        {"lame", [](ScriptedAudio& a) { a.encodeStartSucceeds = false; },
         "Couldn't start encoding...\nMake sure LAME.EXE is in the same\ndirecory as this CAST.EXE.", "Error code: 2",
         false},
        {"server", [](ScriptedAudio& a) { a.castInitSucceeds = false; }, "Couldn't setup connection with server",
         "Error code: 41", true},
        // The engine's reason follows the text, on a paragraph of its own.
        {"server, with the reason",
         [](ScriptedAudio& a) {
             a.castInitSucceeds = false;
             a.failureDetail = "password refused";
         },
         "Couldn't setup connection with server\n\nPassword refused.", "Error code: 41", true},
        {"server, host unknown",
         [](ScriptedAudio& a) {
             a.castInitSucceeds = false;
             a.failureDetail = "host not found: radio.example";
         },
         "Couldn't setup connection with server\n\nHost not found: radio.example.", "Error code: 41", true},
    };
    list({"a", "b"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cast().StopCastBroadcast(false);
        audio.streams["/music/a.mp3"] = audio.streams["/music/b.mp3"] = 1000;
        audio.encodeStartSucceeds = audio.castInitSucceeds = true;
        audio.failureDetail.clear();
        dialogs.boxes.clear();
        // A run before, whose streams and encoder the start clears away; the
        // start comes in the moment between a track's end and the next tick.
        startAt(1);
        audio.finish(playing());
        const HSTREAM old = playing();
        const HENCODE oldEncoder = cast().castEncoder();
        const int notices = audio.count("BASS_Encode_SetNotify");

        c.script(audio);
        audio.failureCode = 41;
        pl2().highlight(0);
        cast().StartCastBroadcast();
        ASSERT_TRUE(loginDone());
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, c.text);
        EXPECT_EQ(dialogs.boxes[0].title, c.title);
        EXPECT_EQ(dialogs.boxes[0].icon, Dialogs::Icon::None);
        EXPECT_FALSE(audio.openStreams.count(old));
        EXPECT_FALSE(audio.encoders.count(oldEncoder));
        EXPECT_EQ(cast().castStream(0), 0u);
        // No stream is left open, playing or not.
        EXPECT_TRUE(audio.openStreams.empty());
        EXPECT_EQ(cast().castEncoder() != 0 && cast().castEncoder() != oldEncoder, c.encoderKept);
        EXPECT_EQ(audio.count("BASS_Encode_SetNotify"), notices);
        // Stopped, also when the start came while the caption said "Stop".
        EXPECT_EQ(ui().btn_start->text(), "Start");
        EXPECT_FALSE(cast().Timer().isActive());
        EXPECT_EQ(fields(), kAllFields);
    }
}

TEST_F(Cast, AFailedStartFromStoppedKeepsEverythingStopped)
{
    list({"a"});
    audio.castInitSucceeds = false;
    cast().StartCastBroadcast();
    ASSERT_TRUE(loginDone());
    EXPECT_EQ(dialogs.boxTexts(), QStringList{"Couldn't setup connection with server"});
    EXPECT_FALSE(cast().isRunning());
    EXPECT_FALSE(cast().Timer().isActive());
    EXPECT_EQ(fields(), kAllFields);
    EXPECT_EQ(pl2().Current, 0);
    EXPECT_NE(cast().castEncoder(), 0u);  // until the next start or stop
    cast().StopCastBroadcast(true);
    EXPECT_EQ(cast().castEncoder(), 0u);
}

// ------------------------------------------------------------------ stop and the log file

TEST_F(Cast, StopWithoutSavingKeepsTheLogAndTheFileAlone)
{
    list({"a"});
    startAt(0);
    audio.setStats(BASS_ENCODE_STATS_ICE, std::nullopt);
    audio.setStats(BASS_ENCODE_STATS_SHOUT, shoutReply("2", {shoutListener("h1", "1"), shoutListener("h2", "2")}));
    tickToPoll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar().panelText(1) == "SHOUDCast Clients Number : 2"; }, 3000));
    ASSERT_EQ(form->castBroadcast().CastListenerLog.count(), 2);

    cast().StopCastBroadcast(false);
    EXPECT_FALSE(QFile::exists(clientsShc()));
    ASSERT_EQ(form->castBroadcast().CastListenerLog.count(), 4);
    EXPECT_TRUE(form->castBroadcast().CastListenerLog.at(2).contains("   IP=h1  UID=1  Disconnected. Connection Length = 00:00:0"));
    EXPECT_TRUE(form->castBroadcast().CastListeners.isEmpty());
    EXPECT_EQ(bar().panelText(1), "SHOUDCast Clients Number : 2");  // only the button resets it

    // The next stop with saving writes them all; an existing file is
    // appended to.
    {
        QFile f(clientsShc());
        f.open(QIODevice::WriteOnly);
        f.write("old line\r\n");
    }
    const QStringList lines = form->castBroadcast().CastListenerLog.lines();
    cast().StopCastBroadcast(true);
    EXPECT_EQ(readAll(clientsShc()), "old line\r\n" + lines.join("\r\n").toUtf8() + "\r\n");
    EXPECT_TRUE(form->castBroadcast().CastListenerLog.isEmpty());
}

TEST_F(Cast, AListenerLogThatCannotBeWrittenIsShownAndKept)
{
    list({"a"});
    startAt(0);
    form->castBroadcast().CastListenerLog.add("a line");
    ASSERT_TRUE(QDir().mkpath(clientsShc()));  // a folder in the way
    ui().btn_start->click();                   // stops (and shows the failure)
    EXPECT_FALSE(cast().isRunning());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "Cannot open file " + clientsShc() + ".");
    EXPECT_EQ(dialogs.boxes[0].icon, Dialogs::Icon::Error);
    EXPECT_EQ(form->castBroadcast().CastListenerLog.lines(), QStringList{"a line"});
    EXPECT_EQ(ui().ed_TrackTitle->text(), "a");  // the stop ended before its last step
}

// ------------------------------------------------------------------ loop

TEST_F(Cast, TheLoopChangesTracksOnTheOtherSlot)
{
    list({"a", "b", "c"});
    startAt(0);
    const HSTREAM first = playing();
    const HENCODE enc = cast().castEncoder();
    tick(3);
    EXPECT_EQ(playing(), first);  // still playing: nothing happens

    audio.finish(first);
    tick();
    EXPECT_EQ(cast().castSlot(), 1);
    EXPECT_EQ(pathOf(playing()), "/music/b.mp3");
    EXPECT_EQ(audio.encoders[enc].channel, playing());
    EXPECT_FALSE(audio.openStreams.count(first));
    EXPECT_EQ(audio.openStreams[playing()].volume, 0.0f);
    EXPECT_TRUE(audio.openStreams[playing()].playing);
    EXPECT_EQ(cast().castStream(0), first);  // a freed slot keeps its value
    EXPECT_EQ(ui().ed_TrackTitle->text(), "b");
    EXPECT_EQ(audio.castTitles.back(), "b");
    EXPECT_EQ(pl2().highlightedIndex(), 1);
    EXPECT_EQ(pl2().Current, 2);
    EXPECT_TRUE(cast().Timer().isActive());
    // SetChannel before the new stream plays, the old one freed after.
    EXPECT_LT(callIndex("BASS_Encode_SetChannel"), callIndex("BASS_ChannelPlay " + std::to_string(playing())));
}

TEST_F(Cast, TheLoopTable)
{
    struct Case {
        const char* name;
        QStringList entries;
        int startAt;
        bool repeat, random;
        std::vector<int> randomDraws;
        // entries played after the first, then whether the cast stopped
        std::vector<QString> played;
        bool stops;
    } cases[] = {
        {"to the end", {"a", "b", "c"}, 0, false, false, {}, {"b", "c"}, true},
        {"started on the last", {"a", "b", "c"}, 2, false, false, {}, {}, true},
        {"repeat", {"a", "b"}, 0, true, false, {}, {"b", "a", "b", "a"}, false},
        {"repeat started on the last", {"a", "b"}, 1, true, false, {}, {"a", "b", "a"}, false},
        {"repeat, a one-entry list", {"a"}, 0, true, false, {}, {"a", "a"}, false},
        {"random", {"a", "b", "c"}, 0, false, true, {2, 2, 0, 1, 0}, {"b", "c", "c", "a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pl2().clearEntries();
        if (cast().isRunning()) cast().StopCastBroadcast(false);
        list(c.entries);
        ui().chk_repeat->setChecked(c.repeat);
        ui().chk_random2->setChecked(c.random);
        std::deque<int> draws(c.randomDraws.begin(), c.randomDraws.end());
        cast().setRandomIndex([&](int count) {
            EXPECT_EQ(count, c.entries.size());
            int d = draws.front();
            draws.pop_front();
            return d;
        });
        QFile::remove(clientsShc());
        startAt(c.startAt);
        for (const QString& next : c.played) {
            audio.finish(playing());
            tick();
            ASSERT_TRUE(cast().isRunning());
            EXPECT_EQ(QString::fromStdString(pathOf(playing())), "/music/" + next + ".mp3");
        }
        audio.finish(playing());
        tick();
        EXPECT_EQ(!cast().isRunning(), c.stops);
        if (c.stops) {
            EXPECT_EQ(pl2().Current, 0);
            EXPECT_EQ(pl2().highlightedIndex(), 0);
            EXPECT_TRUE(QFile::exists(clientsShc()));
            EXPECT_TRUE(audio.openStreams.empty());
        }
    }
}

TEST_F(Cast, AStartOnAnUnplayableEntrySkipsIt)
{
    list({"a", "b", "c"}, {"a", "b"});
    startAt(0);
    EXPECT_EQ(pathOf(playing()), "/music/c.mp3");
    EXPECT_EQ(ui().ed_TrackTitle->text(), "c");
    EXPECT_EQ(pl2().Current, 3);
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
    EXPECT_EQ(cast().CastListenerLog.count(), 2);
    EXPECT_EQ(ui().StBar->panelText(2), "Cast skipped b.mp3");
}

TEST_F(Cast, RepeatTickedDuringTheLastTrackKeepsTheListGoing)
{
    list({"a", "b"});
    startAt(0);
    audio.finish(playing());
    tick();
    ASSERT_EQ(pathOf(playing()), "/music/b.mp3");
    ui().chk_repeat->setChecked(true);
    audio.finish(playing());
    tick();
    EXPECT_TRUE(cast().isRunning());
    EXPECT_EQ(pathOf(playing()), "/music/a.mp3");
}

TEST_F(Cast, EntriesThatCannotBeOpenedAreSkipped)
{
    list({"a", "b", "c", "d"}, {"b", "c"});
    QStringList skipped;
    QObject::connect(&cast(), &CastBroadcast::entrySkipped, [&](const QString& file, const QString& reason) {
        skipped << file + ": " + reason;
    });
    startAt(0);
    audio.finish(playing());
    tick();
    EXPECT_TRUE(cast().isRunning());
    EXPECT_EQ(pathOf(playing()), "/music/d.mp3");
    EXPECT_EQ(ui().ed_TrackTitle->text(), "d");
    EXPECT_EQ(audio.encoderOn(playing()), cast().castEncoder()) << "the encoder moved to the track after the skips";
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
    EXPECT_EQ(skipped, (QStringList{"/music/b.mp3: the file cannot be opened (error 2)",
                                    "/music/c.mp3: the file cannot be opened (error 2)"}));
    const QStringList log = cast().CastListenerLog.lines();
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[0].endsWith("   Skipped /music/b.mp3: the file cannot be opened (error 2)")) << log[0].toStdString();
    EXPECT_EQ(ui().StBar->panelText(2), "Cast skipped c.mp3");
    EXPECT_EQ(pl2().Current, 4);
}

TEST_F(Cast, ARepeatingListLogsEverySkipAndTellsEachFileOnce)
{
    list({"a", "b"}, {"b"});
    ui().chk_repeat->setChecked(true);
    int told = 0;
    QObject::connect(&cast(), &CastBroadcast::entrySkipped, [&] { ++told; });
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        cast().CastListenerLog.clear();
        startAt(0);
        for (int pass = 0; pass < 3; ++pass) {
            audio.finish(playing());
            tick();
            ASSERT_EQ(pathOf(playing()), "/music/a.mp3");
        }
        EXPECT_EQ(cast().CastListenerLog.lines().filter("   Skipped /music/b.mp3").size(), 3);
        EXPECT_EQ(told, run) << "told again only by a new start";
        cast().StopCastBroadcast(false);
    }
}

TEST_F(Cast, WhenNothingIsLeftToPlay)
{
    struct Case {
        const char* name;
        bool repeat;
        bool box;  // a whole pass found nothing: the box after the stop
        int current;
    } cases[] = {
        {"the rest of the list skipped: it has played through", false, false, 0},
        {"repeat: a whole pass found nothing", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pl2().clearEntries();
        dialogs.boxes.clear();
        list({"a", "b", "c"}, {"b", "c"});
        ui().chk_repeat->setChecked(c.repeat);
        startAt(0);
        audio.streams.erase("/music/a.mp3");  // gone since it started
        audio.finish(playing());
        tick();
        EXPECT_FALSE(cast().isRunning());
        EXPECT_TRUE(audio.openStreams.empty());
        EXPECT_TRUE(QFile::exists(clientsShc()));
        ASSERT_EQ(dialogs.boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(dialogs.boxes[0].text, "Can't start Play Channel");
            EXPECT_EQ(dialogs.boxes[0].title, "Error");
            EXPECT_FALSE(dialogs.boxes[0].hadOwner);
        }
        EXPECT_EQ(pl2().Current, c.current);
    }
}

TEST_F(Cast, AFailedChannelMoveIsShownAndTheLoopGoesOn)
{
    list({"a", "b", "c"});
    startAt(0);
    audio.setChannelSucceeds = false;
    audio.failureCode = 5;
    audio.finish(playing());
    tick();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "Error =5. File /music/b.mp3");
    EXPECT_EQ(dialogs.boxes[0].title, "Orvane");
    EXPECT_TRUE(cast().isRunning());
    EXPECT_EQ(pathOf(playing()), "/music/b.mp3");
    EXPECT_TRUE(audio.openStreams[playing()].playing);
    EXPECT_EQ(ui().ed_TrackTitle->text(), "b");
    EXPECT_TRUE(cast().Timer().isActive());
}

TEST_F(Cast, TheEditorFollowsOnlyWhenItShowsPlayList2)
{
    list({"a", "b", "c"});
    ui().btn_OpenPL2->click();
    ASSERT_EQ(form->playListEditor().shows(), PlayListEditor::ShowsPlayList2);
    startAt(0);
    audio.finish(playing());
    tick();
    EXPECT_EQ(ui().LBpl->currentRow(), 1);
    // The editor now shows a copy of play list 1: the cast leaves it alone.
    form->playList1()->appendEntries({QStringLiteral("/music/x.mp3"), QStringLiteral("/music/y.mp3"),
                                      QStringLiteral("/music/z.mp3")});
    ui().btn_OpenPL1->click();
    ASSERT_EQ(form->playListEditor().shows(), PlayListEditor::ShowsPlayList1);
    const int shown = ui().LBpl->currentRow();
    audio.finish(playing());
    tick();
    EXPECT_EQ(ui().LBpl->currentRow(), shown);
}

// ------------------------------------------------------------------ poll

TEST_F(Cast, ThePollTable)
{
    struct Poll {
        std::optional<std::string> ice, shout;
        QString panel;
        int newLines;  // lines added to the listener log
        QStringList listeners;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    const std::string ice3 = "<icestats><source mount=\"/\"><Listeners>3</Listeners><listener><IP>h</IP><ID>1</ID>"
                             "</listener></source></icestats>";
    const std::string one = shoutReply("1", {shoutListener("192.0.2.5", "12")});
    const std::string two = shoutReply("2", {shoutListener("192.0.2.5", "12"), shoutListener("192.0.2.6", "13")});
    const Case cases[] = {
        {"icecast 3", {{ice3, two, "SHOUDCast Clients Number : 3", 0, {}}}},
        {"icecast not a number", {{"<Listeners>many</Listeners>", std::nullopt, "SHOUDCast Clients Number : -1", 0, {}}}},
        {"shoutcast one then two",
         {{std::nullopt, one, "SHOUDCast Clients Number : 1", 1, {"192.0.2.5  UID=12"}},
          {std::nullopt, two, "SHOUDCast Clients Number : 2", 1, {"192.0.2.5  UID=12", "192.0.2.6  UID=13"}},
          {std::nullopt, two, "SHOUDCast Clients Number : 2", 0, {"192.0.2.5  UID=12", "192.0.2.6  UID=13"}}}},
        {"shoutcast not a number forgets everyone",
         {{"", two, "SHOUDCast Clients Number : 2", 2, {"192.0.2.5  UID=12", "192.0.2.6  UID=13"}},
          {"", shoutReply("x", {}), "SHOUDCast Clients Number : -1", 2, {}}}},
        {"shoutcast count 0, nobody known", {{std::nullopt, shoutReply("0", {}), kPanel0, 0, {}}}},
        {"fewer elements than the count",
         {{std::nullopt, shoutReply("3", {shoutListener("192.0.2.5", "12")}), "SHOUDCast Clients Number : 3", 1,
           {"192.0.2.5  UID=12"}}}},
        {"no statistics keeps the listeners",
         {{std::nullopt, one, "SHOUDCast Clients Number : 1", 1, {"192.0.2.5  UID=12"}},
          {std::nullopt, std::nullopt, kPanel0, 0, {"192.0.2.5  UID=12"}}}},
    };
    list({"a"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cast().StopCastBroadcast(false);
        form->castBroadcast().CastListenerLog.clear();
        startAt(0);
        for (const Poll& p : c.polls) {
            audio.setStats(BASS_ENCODE_STATS_ICE, p.ice);
            audio.setStats(BASS_ENCODE_STATS_SHOUT, p.shout);
            bar().setPanelText(1, "before");
            const int lines = form->castBroadcast().CastListenerLog.count();
            const auto requests = audio.statsRequests().size();
            tick(99 - cast().castTicks() % 100);
            EXPECT_EQ(audio.statsRequests().size(), requests);  // not before the 100th tick
            tick();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().pollInFlight(); }, 3000));
            EXPECT_EQ(bar().panelText(1), p.panel);
            EXPECT_EQ(form->castBroadcast().CastListenerLog.count() - lines, p.newLines);
            EXPECT_EQ(form->castBroadcast().CastListeners.lines(), p.listeners);
            // The Icecast form first; the SHOUTcast form only when it gives nothing.
            const auto seen = audio.statsRequests();
            const bool iceAnswered = p.ice && !p.ice->empty();
            ASSERT_EQ(seen.size(), requests + (iceAnswered ? 1 : 2));
            EXPECT_EQ(seen[requests].second, BASS_ENCODE_STATS_ICE);
            EXPECT_EQ(seen[requests].first, cast().castEncoder());
            if (!iceAnswered) EXPECT_EQ(seen[requests + 1].second, BASS_ENCODE_STATS_SHOUT);
        }
    }
}

TEST_F(Cast, APollRunsOffTheMainThreadOneAtATimeAndDiesWithTheStop)
{
    list({"a"});
    startAt(0);
    audio.setStats(BASS_ENCODE_STATS_ICE, "<Listeners>7</Listeners>");
    audio.holdStats();  // a server that takes its time
    tick(100);          // returns although the request waits
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.statsWaiting() == 1; }, 3000));
    EXPECT_TRUE(cast().pollInFlight());
    tick(200);  // two more polls due: skipped while one is in flight
    EXPECT_EQ(audio.statsRequests().size(), 1u);
    cast().StopCastBroadcast(false);
    bar().setPanelText(1, "after the stop");
    audio.releaseStats();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().pollInFlight(); }, 3000));
    EXPECT_EQ(bar().panelText(1), "after the stop");  // the late result is dropped

    // The next run polls again and shows its result.
    startAt(0);
    tick(100);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar().panelText(1) == "SHOUDCast Clients Number : 7"; }, 3000));
}

// ------------------------------------------------------------------ title

TEST_F(Cast, TheTitleTable)
{
    list({"a"});
    startAt(0);
    struct Case {
        QString artist, title, sent;
    } cases[] = {
        {"", "Song", "Song"},
        {" The  Band ", "Song", " The  Band  - Song"},
        {"Band", "", "Band - "},
    };
    for (const Case& c : cases) {
        ui().ed_Artist->setText(c.artist);
        ui().ed_TrackTitle->setText(c.title);
        audio.castTitles.clear();
        cast().ed_TrackTitleChange();
        EXPECT_EQ(audio.castTitles, std::vector<std::string>{c.sent.toStdString()});
    }
    // A text set sends at once; the same text again sends nothing. (Typed
    // text waits for the typing to settle: TypedTitlesGoOutOnceTheTypingSettles.)
    ui().ed_Artist->clear();
    ui().ed_TrackTitle->clear();
    audio.castTitles.clear();
    ui().ed_TrackTitle->setText("Hi");
    ui().ed_TrackTitle->setText("Hi");
    EXPECT_EQ(audio.castTitles, (std::vector<std::string>{"Hi"}));
}

// ------------------------------------------------------------------ notices

TEST_F(Cast, TheNoticeTable)
{
    struct Case {
        DWORD status;
        bool autoReconnect;
        QStringList boxes;
        bool reconnects;
        bool ends;  // a death that is not retried ends the cast
    } cases[] = {
        {BASS_ENCODE_NOTIFY_CAST, false, {"The server connection died!"}, false, true},
        {BASS_ENCODE_NOTIFY_ENCODER, false, {"The encoder died!"}, false, true},
        {7, false, {"The encoder died!"}, false, true},
        {BASS_ENCODE_NOTIFY_CAST_TIMEOUT, false, {}, false, false},
        {0x10001, true, {}, false, false},
        {BASS_ENCODE_NOTIFY_CAST, true, {}, true, false},
        {BASS_ENCODE_NOTIFY_ENCODER, true, {}, true, false},
    };
    installServer();
    list({"a", "b"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        if (cast().isRunning()) ui().btn_start->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form->localShoutcastServer().stopping(); }, 3000));
        dialogs.boxes.clear();
        QFile::remove(clientsShc());
        ui().chk_AutoReconnect->setChecked(c.autoReconnect);
        EXPECT_EQ(form->AutoReconnect, c.autoReconnect);
        audio.castInitSucceeds = true;
        pl2().highlight(0);
        ui().btn_start->click();
        ASSERT_TRUE(loginDone());
        ASSERT_TRUE(cast().isRunning());
        cast().CastListenerLog.add("a listener");
        bar().setPanelText(1, "SHOUDCast Clients Number : 3");
        audio.castInitSucceeds = false;  // attempts fail: the reconnection stays visible
        const HENCODE enc = cast().castEncoder();
        audio.raiseNotice(enc, c.status);  // from a thread of its own
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs.boxes.size() == std::size_t(c.boxes.size()) &&
                                                 cast().reconnecting() == c.reconnects &&
                                                 cast().isRunning() == !c.ends; }, 2000));
        QCoreApplication::processEvents();  // a second box would come now
        EXPECT_EQ(dialogs.boxTexts(), c.boxes);
        for (const auto& b : dialogs.boxes) {
            EXPECT_EQ(b.title, "Info");
            EXPECT_EQ(b.icon, Dialogs::Icon::None);
        }
        if (c.ends) {
            // Told once, then stopped as the Stop button stops: the listener
            // log written out, the count cleared, our local server ended.
            expectStopped();
            EXPECT_EQ(readAll(clientsShc()), "a listener\r\n");
            EXPECT_TRUE(serverGone());
            // No tick follows, and no later track change blames a file for
            // the dead encoder.
            QTest::qWait(350);
            EXPECT_EQ(dialogs.boxTexts(), c.boxes);
        } else if (c.reconnects) {
            // The status bar says so, and shows no stale count.
            EXPECT_TRUE(cast().isRunning());
            EXPECT_TRUE(bar().panelText(1).startsWith("Reconnecting")) << bar().panelText(1).toStdString();
        } else {
            // A warning changes nothing.
            EXPECT_TRUE(cast().isRunning());
            EXPECT_TRUE(cast().Timer().isActive());
            EXPECT_EQ(cast().castEncoder(), enc);
            EXPECT_EQ(bar().panelText(1), "SHOUDCast Clients Number : 3");
        }
    }
    audio.castInitSucceeds = true;
}

TEST_F(Cast, NoticesOfAnEarlierEncoderAreDropped)
{
    list({"a"});
    startAt(0);
    const HENCODE first = cast().castEncoder();
    auto* proc = audio.encoders[first].notify;
    void* user = audio.encoders[first].user;
    cast().StopCastBroadcast(false);
    startAt(0);
    // The old encoder's death arrives late: it concerns nobody.
    std::thread([=] { proc(first, BASS_ENCODE_NOTIFY_CAST, user); }).join();
    QCoreApplication::processEvents();  // the notice, posted before the join, is handled now
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(Cast, UncheckingAutoReconnectWhileRunningBringsTheBoxBack)
{
    list({"a"});
    ui().chk_AutoReconnect->setChecked(true);
    startAt(0);
    ui().chk_AutoReconnect->click();
    EXPECT_FALSE(form->AutoReconnect);
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialogs.boxes.size() == 1; }, 2000));
    EXPECT_EQ(dialogs.boxTexts(), QStringList{"The server connection died!"});
    EXPECT_FALSE(cast().reconnecting());
    expectStopped();
}

TEST_F(Cast, UncheckingAutoReconnectDuringTheAttemptsEndsTheCastWithTheBox)
{
    cast().setReconnectStepMs(100);
    list({"a"});
    ui().chk_AutoReconnect->setChecked(true);
    startAt(0);
    audio.castInitSucceeds = false;
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_ENCODER);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnecting(); }, 2000));
    ui().chk_AutoReconnect->click();
    // The attempts end, the user learns of the death as the box tells it,
    // and the cast is stopped.
    EXPECT_FALSE(cast().reconnecting());
    EXPECT_EQ(dialogs.boxTexts(), QStringList{"The encoder died!"});
    EXPECT_TRUE(bar().panelToolTip(1).contains("No more attempts: Auto-reconnect was turned off"))
        << bar().panelToolTip(1).toStdString();
    expectStopped();
    audio.castInitSucceeds = true;
}

// ------------------------------------------------------------------ reconnection

TEST_F(Cast, ReconnectionGrowsItsPausesAndComesBackOnThePlayingStream)
{
    cast().setReconnectStepMs(100);
    list({"a", "b"});
    ui().chk_AutoReconnect->setChecked(true);
    startAt(0);
    // The next track begins before the connection dies.
    audio.finish(playing());
    tick();
    const HSTREAM stream = playing();
    const HENCODE dead = cast().castEncoder();
    ui().ed_Artist->setText("Artist");
    bar().setPanelText(1, "SHOUDCast Clients Number : 3");
    audio.castInitResults = {false, false, true};
    audio.holdCastInit();  // a server that keeps the attempts waiting
    audio.raiseNotice(dead, BASS_ENCODE_NOTIFY_CAST);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnecting(); }, 2000));
    EXPECT_FALSE(audio.encoders.count(dead));  // the dead one is ended at once
    EXPECT_TRUE(bar().panelToolTip(1).contains("the server connection died. Reconnecting in 1 s."))
        << bar().panelToolTip(1).toStdString();
    // The status bar says so in the count's place: no stale count.
    EXPECT_EQ(bar().panelText(1), "Reconnecting in 1 s");
    // The attempt's login waits off the main thread; the loop ticks on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.castInitsWaiting() == 1; }, 2000));
    EXPECT_EQ(bar().panelText(1), "Reconnecting...");
    EXPECT_TRUE(cast().loggingIn());
    tick(100);  // no poll while off the air
    EXPECT_TRUE(audio.statsRequests().empty());
    audio.releaseCastInit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnectAttempts() == 1 && !cast().loggingIn(); }, 2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar().panelToolTip(1).contains("Attempt 1 at"); }, 2000));
    EXPECT_TRUE(bar().panelToolTip(1).contains("Next attempt in 2 s.")) << bar().panelToolTip(1).toStdString();
    EXPECT_EQ(bar().panelText(1), "Reconnecting in 2 s");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().reconnecting(); }, 3000));
    EXPECT_EQ(cast().reconnectAttempts(), 3);
    EXPECT_TRUE(bar().panelToolTip(1).contains("(attempt 3)")) << bar().panelToolTip(1).toStdString();
    EXPECT_EQ(bar().panelText(1), "Reconnected");
    // The pointer resting on the second panel shows it.
    const QPoint onCount = bar().panelRect(1).center();
    QHelpEvent help(QEvent::ToolTip, onCount, bar().mapToGlobal(onCount));
    QApplication::sendEvent(&bar(), &help);
    EXPECT_EQ(QToolTip::text(), bar().panelToolTip(1));
    QToolTip::hideText();

    // A new encoder, with the same fields, on the stream that plays now.
    const HENCODE fresh = cast().castEncoder();
    ASSERT_NE(fresh, dead);
    ASSERT_TRUE(audio.encoders.count(fresh));
    EXPECT_EQ(audio.encoders[fresh].channel, stream);
    EXPECT_EQ(audio.encoders[fresh].cmdline, "lame -r -x -s 44100 -b 128 -");
    EXPECT_EQ(audio.encoders[fresh].flags, BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND);
    EXPECT_NE(audio.encoders[fresh].notify, nullptr);
    EXPECT_EQ(audio.encoders[fresh].title, "Artist - b");
    // The failed attempts left no encoder behind.
    EXPECT_EQ(audio.encoders.size(), 1u);
    EXPECT_EQ(audio.count("BASS_Encode_Start"), 1 + 3);
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_TRUE(cast().isRunning());

    // Its own death starts the next round.
    audio.raiseNotice(fresh, BASS_ENCODE_NOTIFY_ENCODER);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !audio.encoders.count(fresh) && !cast().reconnecting(); }, 3000));
    EXPECT_TRUE(bar().panelToolTip(1).contains("the encoder died")) << bar().panelToolTip(1).toStdString();
}

TEST_F(Cast, AStopEndsTheAttemptsAtOnce)
{
    list({"a"});
    ui().chk_AutoReconnect->setChecked(true);
    startAt(0);
    audio.castInitSucceeds = false;
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnectAttempts() >= 1; }, 2000));
    cast().StopCastBroadcast(true);
    EXPECT_FALSE(cast().reconnecting());
    const int starts = audio.count("BASS_Encode_Start");
    // Many pauses' worth of time later, nothing more was tried.
    QTest::qWait(400);
    EXPECT_EQ(audio.count("BASS_Encode_Start"), starts);
    EXPECT_TRUE(bar().panelToolTip(1).contains("No more attempts: the cast was stopped"));
    EXPECT_TRUE(audio.encoders.empty());
}

// A server that takes each login and drops the cast at once (Icecast does so
// to a SHOUTcast source whose mount is in use), and one that refuses the
// login: the pauses grow as for a server that is not there, never a login a
// second.
TEST_F(Cast, AServerThatDropsEveryLoginAtOnceIsTriedLessAndLessOften)
{
    cast().setReconnectStepMs(50);
    list({"a"});
    ui().chk_AutoReconnect->setChecked(true);
    startAt(0);
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnecting(); }, 2000));
    EXPECT_TRUE(bar().panelToolTip(1).contains("Reconnecting in 1 s.")) << bar().panelToolTip(1).toStdString();
    for (int pause : {2, 3, 5}) {
        SCOPED_TRACE(pause);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().reconnecting(); }, 3000));
        // Dropped right after the login again.
        audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
        ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnecting(); }, 2000));
        EXPECT_TRUE(bar().panelToolTip(1).contains(QStringLiteral("Reconnecting in %1 s.").arg(pause)))
            << bar().panelToolTip(1).toStdString();
    }

    // A refused login is said as such.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().reconnecting(); }, 3000));
    audio.castInitResults = {false, true};
    audio.failureCode = BASS_ERROR_CAST_DENIED;
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return bar().panelToolTip(1).contains("failed: the server refused the login (a wrong password, or its "
                                                    "mount in use). Next attempt in"); },
        3000))
        << bar().panelToolTip(1).toStdString();
    ui().btn_start->click();
}

TEST_F(Cast, AStopDuringAnAttemptsLoginEndsItAndItsLateResultIsDropped)
{
    installServer();
    list({"a"});
    ui().chk_AutoReconnect->setChecked(true);
    ui().btn_start->click();
    ASSERT_TRUE(loginDone());
    audio.holdCastInit();
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.castInitsWaiting() == 1; }, 2000));
    ASSERT_TRUE(cast().loggingIn());
    ui().btn_start->click();
    // Stopped at once: the attempt's encoder went with the stop.
    expectStopped();
    EXPECT_FALSE(cast().reconnecting());
    // The login comes back with its failure; nothing follows from it.
    audio.castInitSucceeds = true;
    audio.releaseCastInit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.castInitsWaiting() == 0; }, 2000));
    QTest::qWait(50);  // the late result, posted, is handled
    expectStopped();
    EXPECT_TRUE(dialogs.boxes.empty());
}

// ------------------------------------------------------------------ off the main thread

TEST_F(Cast, TheStartsLoginWaitsOffTheMainThreadAndAStopCancelsIt)
{
    installServer();
    list({"a", "b"});
    audio.holdCastInit();
    ui().btn_start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.castInitsWaiting() == 1; }, 2000));
    // The click has returned while the server keeps the login waiting: the
    // button reads "Stop", the fields are locked, nothing plays yet.
    EXPECT_TRUE(cast().loggingIn());
    EXPECT_TRUE(cast().isRunning());
    EXPECT_EQ(ui().btn_start->text(), "Stop");
    EXPECT_TRUE(fields().isEmpty());
    EXPECT_FALSE(audio.called("BASS_ChannelPlay"));
    EXPECT_FALSE(cast().Timer().isActive());
    // A Stop takes effect at once, and the login's late result is dropped.
    ui().btn_start->click();
    expectStopped();
    audio.releaseCastInit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.castInitsWaiting() == 0; }, 2000));
    QTest::qWait(50);  // the late result, posted, is handled
    expectStopped();
    EXPECT_FALSE(audio.called("BASS_ChannelPlay"));
    EXPECT_TRUE(dialogs.boxes.empty());

    // A login that fails: its box tells the error code of the worker's call.
    audio.castInitSucceeds = false;
    audio.failureCode = 41;
    audio.holdCastInit();
    ui().btn_start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.castInitsWaiting() == 1; }, 2000));
    audio.releaseCastInit();
    ASSERT_TRUE(loginDone());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "Couldn't setup connection with server");
    EXPECT_EQ(dialogs.boxes[0].title, "Error code: 41");
    EXPECT_FALSE(cast().isRunning());
    EXPECT_EQ(fields(), kAllFields);
    audio.castInitSucceeds = true;
}

TEST_F(Cast, AStartWaitsForTheLocalServerItStartedWithoutHoldingTheWindow)
{
    installServer();
    list({"a"});
    // The local server answers on a port of the test's own, when the test says.
    QTcpServer later;
    ASSERT_TRUE(later.listen(QHostAddress::LocalHost));
    const quint16 port = later.serverPort();
    later.close();
    ui().ed_server->setText(QStringLiteral("127.0.0.1:%1/live").arg(port));
    cast().setLocalServerWaitMs(5000);
    struct Case {
        const char* name;
        bool stopWhileWaiting;
    } cases[] = {{"the server answers", false}, {"a stop while waiting", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form->localShoutcastServer().stopping(); }, 3000));
        const int starts = audio.count("BASS_Encode_Start");
        ui().btn_start->click();
        // Back at once: the server started, the cast waits for it.
        EXPECT_NE(form->localShoutcastServer().ShoutcastProcess(), 0);
        EXPECT_TRUE(cast().isRunning());
        EXPECT_EQ(ui().btn_start->text(), "Stop");
        QTest::qWait(200);
        EXPECT_EQ(audio.count("BASS_Encode_Start"), starts);
        if (c.stopWhileWaiting) {
            ui().btn_start->click();
            expectStopped();
        }
        QTcpServer answering;
        ASSERT_TRUE(answering.listen(QHostAddress::LocalHost, port));
        if (c.stopWhileWaiting) {
            QTest::qWait(300);  // more than the looks at the ports take
            EXPECT_EQ(audio.count("BASS_Encode_Start"), starts);
            expectStopped();
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return audio.count("BASS_Encode_Start") == starts + 1; }, 2000));
            ASSERT_TRUE(loginDone());
            EXPECT_TRUE(audio.called("BASS_Encode_CastInit 127.0.0.1:" + std::to_string(port) + "/live"));
            EXPECT_TRUE(cast().Timer().isActive());
            ui().btn_start->click();
            expectStopped();
        }
    }
}

TEST_F(Cast, TheButtonsStopDoesNotWaitForTheLocalServerToEnd)
{
    installServer();
    // This server takes 1.5 s to end, as the real one ends its Icecast first.
    QFile slowly(prog + "/SHOUTcast/stop-slowly");
    ASSERT_TRUE(slowly.open(QIODevice::WriteOnly));
    slowly.close();
    list({"a"});
    ui().btn_start->click();
    ASSERT_TRUE(loginDone());
    const qint64 first = form->localShoutcastServer().ShoutcastProcess();
    ASSERT_NE(first, 0);
    QElapsedTimer clicked;
    clicked.start();
    ui().btn_start->click();
    EXPECT_LT(clicked.elapsed(), 1000);
    expectStopped();
    // Ours until it has ended; a Start meanwhile follows its end.
    EXPECT_EQ(form->localShoutcastServer().ShoutcastProcess(), first);
    const int starts = audio.count("BASS_Encode_Start");
    ui().btn_start->click();
    EXPECT_EQ(ui().btn_start->text(), "Stop");
    EXPECT_EQ(audio.count("BASS_Encode_Start"), starts);
    ASSERT_TRUE(QTest::qWaitFor([&] { return audio.count("BASS_Encode_Start") == starts + 1; }, 4000));
    ASSERT_TRUE(loginDone());
    const qint64 second = form->localShoutcastServer().ShoutcastProcess();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(FindProcessByPath(prog + "/SHOUTcast/sc_serv"), second);
    EXPECT_TRUE(cast().Timer().isActive());
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join("|").toStdString();
}

TEST_F(Cast, ReconnectionStartsOurLocalServerAgainFirst)
{
    installServer();
    list({"a"});
    ui().chk_AutoReconnect->setChecked(true);
    ui().btn_start->click();
    ASSERT_TRUE(loginDone());
    ASSERT_TRUE(cast().isRunning());
    const qint64 first = form->localShoutcastServer().ShoutcastProcess();
    ASSERT_NE(first, 0);
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return FindProcessByPath(prog + "/SHOUTcast/sc_serv") == 0; }, 3000));
    audio.raiseNotice(cast().castEncoder(), BASS_ENCODE_NOTIFY_CAST);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cast().reconnectAttempts() == 1 && !cast().reconnecting(); }, 3000));
    const qint64 second = form->localShoutcastServer().ShoutcastProcess();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(FindProcessByPath(prog + "/SHOUTcast/sc_serv"), second);
    // The button's stop ends it again.
    ui().btn_start->click();
    EXPECT_TRUE(serverGone());
}
