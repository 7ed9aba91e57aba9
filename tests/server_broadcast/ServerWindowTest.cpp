// The "Server" tab with a scripted library and scripted dialogs: the
// Start/Stop button, the loop's ticks (driven directly, on a clock the test
// sets), titles, the played-songs file and the client log with notices raised
// from a thread of their own.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/MainWindow.h"
#include "ui/StatusBar.h"
#include "ui/TextFile.h"
#include "cast_broadcast/CastBroadcast.h"
#include "playlists/PlayListEditor.h"
#include "ui/TrackListBox.h"
#include "server_broadcast/ServerBroadcast.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"

using audio::DWORD;

namespace {

constexpr DWORD kSecond = 176400;  // bytes of one second of decoded audio

class ServerTab : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;
    std::int64_t now = 5000;

    void SetUp() override
    {
        form = std::make_unique<TForm1>(audio, dialogs, dir.path());
        ASSERT_TRUE(form->FormCreate());
        server().setClock([this] { return now; });
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        ui().CBrates->setCurrentText(QStringLiteral("128000"));
        ui().Eport->setText(QStringLiteral("8080"));
        audio.calls.clear();
    }
    void TearDown() override
    {
        if (form && server().isRunning()) server().StopServerBroadcast();
    }

    Ui::TForm1& ui() { return form->ui(); }
    ServerBroadcast& server() { return form->serverBroadcast(); }
    TTrackListBox& list() { return *form->playList1(); }
    QString path(const QString& name) const { return dir.path() + u'/' + name; }

    // Play list 1 of the given file names; each opens with `bytes` of audio.
    void load(const QStringList& names, DWORD bytes = kSecond)
    {
        QStringList paths;
        for (const QString& n : names) {
            paths << path(n);
            audio.streams[path(n).toStdString()] = bytes;
        }
        list().clearEntries();
        list().appendEntries(paths);
        list().Current = 0;
    }
    void loadNumbered(int n, DWORD bytes = kSecond)
    {
        QStringList names;
        for (int i = 0; i < n; ++i) names << QStringLiteral("t%1.mp3").arg(i);
        load(names, bytes);
    }
    void click() { QTest::mouseClick(ui().Bstart, Qt::LeftButton); }
    void tick()
    {
        now += 100;
        server().Timer1Timer(nullptr);
    }
    // The files opened so far, as names, in order.
    QStringList opened() const
    {
        QStringList out;
        for (const auto& c : audio.calls)
            if (c.rfind("BASS_StreamCreateFile ", 0) == 0)
                out << QFileInfo(QString::fromStdString(c.substr(22))).fileName();
        return out;
    }
    // Runs the loop until it stops or `limit` ticks passed.
    void runUntilStopped(int limit)
    {
        for (int i = 0; i < limit && server().isRunning(); ++i) tick();
    }
    DWORD openServer() const { return audio.wmaServers.empty() ? 0 : audio.wmaServers.begin()->first; }
    std::vector<std::string> captions(DWORD server) const
    {
        std::vector<std::string> out;
        auto find = [&](const std::map<DWORD, ScriptedAudio::Wma>& m) -> const ScriptedAudio::Wma* {
            auto it = m.find(server);
            return it == m.end() ? nullptr : &it->second;
        };
        const ScriptedAudio::Wma* w = find(audio.wmaServers);
        if (!w) w = find(audio.closedWmaServers);
        if (w)
            for (const auto& [tag, text] : w->tags)
                if (tag == "Caption") out.push_back(text);
        return out;
    }
    QByteArray fileBytes(const QString& name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

}  // namespace

TEST_F(ServerTab, EmptyListStartsNothingAndSaysWhy)
{
    click();
    EXPECT_EQ(ui().Bstart->text(), QStringLiteral("Start"));
    EXPECT_FALSE(audio.called("BASS_WMA_EncodeOpenNetwork"));
    EXPECT_FALSE(server().Timer1.isActive());
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("The play list is empty: add tracks with \">>\" or \"+\" first."));
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Orvane"));
    EXPECT_EQ(dialogs.boxes[0].icon, Dialogs::Icon::Error);
}

TEST_F(ServerTab, StartOpensTheServerAndLocksItsFields)
{
    loadNumbered(3);
    ui().Etitle->setText(QStringLiteral("Morning Show"));
    audio.calls.clear();
    click();
    EXPECT_EQ(audio.calls, (std::vector<std::string>{"BASS_WMA_EncodeOpenNetwork 128000 8080",
                                                     "BASS_WMA_EncodeSetTag Title Morning Show",
                                                     "BASS_WMA_EncodeSetNotify"}));
    const DWORD h = openServer();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(audio.wmaServers[h].clients, 10u);
    EXPECT_EQ(ui().Bstart->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(server().isRunning());
    EXPECT_FALSE(ui().Eport->isEnabled());
    EXPECT_FALSE(ui().CBrates->isEnabled());
    EXPECT_EQ(ui().Eport->palette().color(QPalette::Disabled, QPalette::Base),
              ui().Eport->palette().color(QPalette::Button));
    EXPECT_TRUE(server().Timer1.isActive());
    EXPECT_EQ(server().Timer1.interval(), 100);
    // The start opens no track; the first tick does.
    EXPECT_TRUE(audio.openStreams.empty());
    tick();
    EXPECT_EQ(opened(), QStringList{"t0.mp3"});
    EXPECT_EQ(audio.openStreams.begin()->second.flags, audio::BASS_STREAM_DECODE);
}

TEST_F(ServerTab, FailuresOfTheStartLeaveItStopped)
{
    loadNumbered(2);
    struct Case {
        const char* name;
        QString port, rate;
        bool opens;
        QString text, title;
        Dialogs::Icon icon;
        bool hadOwner;
        int code = audio::BASS_ERROR_FILEOPEN;
        std::string reason = {};
    };
    const Case cases[] = {
        {"port not a number", "80a", "128000", true, "'80a' is not a valid integer value.", "Orvane",
         Dialogs::Icon::Error, true},
        {"no bit rate chosen", "8080", "", true, "'' is not a valid integer value.", "Orvane", Dialogs::Icon::Error,
         true},
        {"server cannot open", "8080", "128000", false, "Can't initialize encoding, Error = 2", "Error",
         Dialogs::Icon::None, false},
        // The engine's reason follows the text, on a paragraph of its own.
        {"port in use", "8080", "128000", false,
         "Can't initialize encoding, Error = 32\n\nPort 8080 in use by icecast2 (process 812).", "Error",
         Dialogs::Icon::None, false, audio::BASS_ERROR_NONET, "port 8080 in use by icecast2 (process 812)"},
        {"port out of range", "70000", "128000", false,
         "Can't initialize encoding, Error = 20\n\nPort 70000 out of range (0 to 65535).", "Error",
         Dialogs::Icon::None, false, audio::BASS_ERROR_ILLPARAM, "port 70000 out of range (0 to 65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.boxes.clear();
        audio.calls.clear();
        audio.wmaOpenSucceeds = c.opens;
        audio.failureCode = c.code;
        audio.failureDetail = c.reason;
        ui().Eport->setText(c.port);
        if (c.rate.isEmpty())
            ui().CBrates->setCurrentIndex(-1);
        else
            ui().CBrates->setCurrentText(c.rate);
        click();
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, c.text);
        EXPECT_EQ(dialogs.boxes[0].title, c.title);
        EXPECT_EQ(dialogs.boxes[0].icon, c.icon);
        EXPECT_EQ(dialogs.boxes[0].hadOwner, c.hadOwner);
        EXPECT_EQ(ui().Bstart->text(), QStringLiteral("Start"));
        EXPECT_TRUE(ui().Eport->isEnabled());
        EXPECT_FALSE(server().Timer1.isActive());
        EXPECT_TRUE(audio.wmaServers.empty());
    }
}

TEST_F(ServerTab, StopAsksOnlyWhenClientsListen)
{
    loadNumbered(3);
    click();
    tick();
    audio.wmaClients = 2;
    dialogs.answers = {Dialogs::Answer::No};
    click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Are yor sure? Some Clients Connected to Server!"));
    EXPECT_EQ(dialogs.boxes[0].buttons, Dialogs::Buttons::YesNo);
    EXPECT_TRUE(server().isRunning());
    EXPECT_FALSE(audio.called("BASS_WMA_EncodeClose"));
    EXPECT_TRUE(server().Timer1.isActive());

    dialogs.answers = {Dialogs::Answer::Yes};
    click();
    EXPECT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_FALSE(server().isRunning());
    EXPECT_EQ(ui().StBar->panelText(0), QStringLiteral("Server Clients Number : 0"));

    // No clients: no question.
    audio.wmaClients = 0;
    click();
    tick();
    click();
    EXPECT_EQ(dialogs.boxes.size(), 2u);
    EXPECT_FALSE(server().isRunning());
}

TEST_F(ServerTab, StopStepsBackToTheInterruptedTrack)
{
    loadNumbered(5);
    list().Current = 2;
    click();
    tick();  // the third track starts; Current names the fourth
    EXPECT_EQ(opened(), QStringList{"t2.mp3"});
    EXPECT_EQ(list().Current, 3);
    const DWORD h = openServer();
    const DWORD stream = audio.openStreams.begin()->first;
    audio.calls.clear();
    click();
    EXPECT_EQ(audio.calls, (std::vector<std::string>{"BASS_StreamFree " + std::to_string(stream),
                                                     "BASS_WMA_EncodeClose " + std::to_string(h)}));
    EXPECT_EQ(list().Current, 2);
    EXPECT_EQ(ui().Bstart->text(), QStringLiteral("Start"));
    EXPECT_TRUE(ui().Eport->isEnabled());
    // Free again: the style's own edit-box colour.
    EXPECT_EQ(ui().Eport->palette().color(QPalette::Base), QLineEdit().palette().color(QPalette::Base));
    EXPECT_FALSE(server().Timer1.isActive());
    // The next start begins with the interrupted track.
    audio.calls.clear();
    click();
    tick();
    EXPECT_EQ(opened(), QStringList{"t2.mp3"});
}

TEST_F(ServerTab, AClickBetweenTwoTracksStopsInsteadOfOpeningASecondServer)
{
    loadNumbered(3, 4000);
    click();
    tick();  // t0 opens
    tick();  // its 4000 bytes are fed: the stream is drained, none active
    ASSERT_EQ(audio.BASS_ChannelIsActive(audio.openStreams.begin()->first), 0u);
    click();
    EXPECT_EQ(audio.count("BASS_WMA_EncodeOpenNetwork"), 1);
    EXPECT_FALSE(server().isRunning());
    EXPECT_TRUE(audio.wmaServers.empty());
}

TEST_F(ServerTab, DoubleClickChoosesTheNextTrack)
{
    struct Case {
        const char* name;
        bool running;
        int row;  // -1: nothing selected
        int current;
        const char* firstOpened;
    };
    const Case cases[] = {
        {"stopped, fourth entry", false, 3, 4, "t3.mp3"},
        {"stopped, nothing selected", false, -1, 1, "t0.mp3"},
        {"running, fourth entry", true, 3, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (server().isRunning()) server().StopServerBroadcast();
        loadNumbered(5);
        audio.calls.clear();
        if (c.running) {
            click();
            tick();
            audio.calls.clear();
        }
        list().highlight(c.row);
        QListWidgetItem* item = list().item(c.row >= 0 ? c.row : 0);
        if (c.row >= 0) {
            emit list().itemDoubleClicked(item);  // as the list box raises it
        } else {
            server().PlayList1DblClick(nullptr);
        }
        EXPECT_TRUE(server().isRunning());
        if (c.running) {
            // The track goes on; the entry is next.
            EXPECT_EQ(list().Current, c.current);
            EXPECT_TRUE(opened().isEmpty());
            EXPECT_EQ(audio.count("BASS_WMA_EncodeOpenNetwork"), 0);
        } else {
            tick();
            EXPECT_EQ(opened(), QStringList{c.firstOpened});
            EXPECT_EQ(list().Current, c.current);
        }
    }
}

TEST_F(ServerTab, TheLoopWalksThePlayList)
{
    struct Case {
        const char* name;
        bool repeat, random;
        int ticks;
        QStringList expected;  // first opens, in order
        bool stillRunning;
    };
    // Each track is 0.3 s: opened on one tick, fed on the next few.
    const Case cases[] = {
        {"to the end", false, false, 200, {"t0.mp3", "t1.mp3", "t2.mp3"}, false},
        {"repeat", true, false, 40, {"t0.mp3", "t1.mp3", "t2.mp3", "t0.mp3", "t1.mp3", "t2.mp3", "t0.mp3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadNumbered(3, 52920);
        ui().ChBrepeat->setChecked(c.repeat);
        ui().chk_random1->setChecked(c.random);
        audio.calls.clear();
        click();
        runUntilStopped(c.ticks);
        QStringList got = opened();
        if (c.stillRunning) got = got.mid(0, c.expected.size());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(server().isRunning(), c.stillRunning);
        if (!c.stillRunning) {
            // The end of the list: back to the top, entry 0 selected.
            EXPECT_EQ(list().Current, 0);
            EXPECT_EQ(list().highlightedIndex(), 0);
            EXPECT_EQ(ui().Bstart->text(), QStringLiteral("Start"));
        } else {
            server().StopServerBroadcast();
        }
    }
}

TEST_F(ServerTab, TheEndOfTheListWaitsForTheLastAudioToPlayOut)
{
    loadNumbered(1, 2 * kSecond);
    click();
    const std::int64_t start = now + 100;
    int ticks = 0;
    // Fed through: the whole track went to the encoder, ahead of the clock.
    while (audio.BASS_ChannelIsActive(audio.openStreams.begin()->first) != 0 && ticks++ < 100) tick();
    const std::int64_t fedUpTo = start + 2000;
    ASSERT_LT(now, fedUpTo - 500);
    // The server stays open while that audio plays out...
    while (now < fedUpTo && ticks++ < 200) {
        tick();
        ASSERT_TRUE(server().isRunning()) << "closed " << fedUpTo - now << " ms before the last audio played";
    }
    // ...and closes soon after.
    for (int i = 0; i < 10 && server().isRunning(); ++i) tick();
    EXPECT_FALSE(server().isRunning());
    EXPECT_EQ(list().Current, 0);
}

TEST_F(ServerTab, RandomNeverEndsAndStaysInTheList)
{
    loadNumbered(4, 52920);
    ui().chk_random1->setChecked(true);
    ui().ChBrepeat->setChecked(true);
    form->Random.seed(7);
    click();
    for (int i = 0; i < 400; ++i) tick();
    EXPECT_TRUE(server().isRunning());
    const QStringList got = opened();
    EXPECT_GE(got.size(), 40);
    QSet<QString> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 4);  // every entry comes up
    for (const QString& name : got) EXPECT_TRUE(QStringList({"t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3"}).contains(name));
}

TEST_F(ServerTab, EntriesThatCannotBeOpenedAreSkipped)
{
    struct Case {
        const char* name;
        QStringList bad;
        bool repeat;
        QStringList expected;  // first opens, in order (tries included)
        bool stillRunning;
        int skips;             // skip lines in the log (one per skip)
        int told;              // skips announced (one per file)
    };
    const Case cases[] = {
        {"one in the middle", {"t2.mp3"}, false, {"t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3"}, false, 1, 1},
        {"two in a row", {"t1.mp3", "t2.mp3"}, false, {"t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3"}, false, 2, 2},
        {"the last one: the list ends", {"t3.mp3"}, false, {"t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3"}, false, 1, 1},
        {"the first one", {"t0.mp3"}, false, {"t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3"}, false, 1, 1},
        // Three passes: every pass logs its skips, each file is told once.
        {"all but one, repeat", {"t0.mp3", "t2.mp3", "t3.mp3"}, true,
         {"t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3", "t0.mp3", "t1.mp3", "t2.mp3", "t3.mp3", "t0.mp3", "t1.mp3"}, true,
         7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadNumbered(4, 52920);
        for (const QString& b : c.bad) audio.streams.erase(path(b).toStdString());
        ui().ChBrepeat->setChecked(c.repeat);
        dialogs.boxes.clear();
        server().ServerClientLog.clear();
        audio.calls.clear();
        QStringList skipped;
        const QMetaObject::Connection watch = QObject::connect(
            &server(), &ServerBroadcast::entrySkipped,
            [&](const QString& file, const QString& reason) { skipped << QFileInfo(file).fileName() + ": " + reason; });
        click();
        if (c.stillRunning) {
            for (int i = 0; i < 200 && opened().size() < c.expected.size(); ++i) tick();
        } else {
            runUntilStopped(200);
        }
        QObject::disconnect(watch);
        EXPECT_EQ(opened(), c.expected);
        EXPECT_EQ(server().isRunning(), c.stillRunning);
        EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
        // The log, or Clients.txt where the stop wrote it out.
        const QStringList log = c.stillRunning ? server().ServerClientLog.lines()
                                               : QString::fromUtf8(fileBytes("Clients.txt")).split(QStringLiteral("\r\n"));
        EXPECT_EQ(log.filter(QStringLiteral("   Skipped ")).size(), c.skips);
        EXPECT_EQ(skipped.size(), c.told);
        ASSERT_FALSE(skipped.isEmpty());
        EXPECT_EQ(skipped[0], c.bad[0] + ": the file cannot be opened (error 2)");
        // The window tells the last skip in the status bar.
        EXPECT_EQ(ui().StBar->panelText(2), QStringLiteral("Server skipped ") + skipped.last().section(':', 0, 0));
        EXPECT_EQ(ui().StBar->panelToolTip(2), QStringLiteral("Server skipped ") + skipped.last());
        if (c.stillRunning) {
            server().StopServerBroadcast();
        } else {
            // What the log kept went to Clients.txt with the stop: a line per
            // skip, naming the file and the reason.
            const QString log = QString::fromUtf8(fileBytes("Clients.txt"));
            for (const QString& b : c.bad)
                EXPECT_TRUE(log.contains(QStringLiteral("   Skipped ") + path(b) +
                                         QStringLiteral(": the file cannot be opened (error 2)")))
                    << log.toStdString();
            EXPECT_EQ(list().Current, 0) << "the list played through";
        }
        QFile::remove(path("Clients.txt"));
    }
}

TEST_F(ServerTab, ASkipLosesNoFeedTick)
{
    // The tick that finds the bad entry opens the next one at once, and the
    // tick after it feeds: the listeners hear no gap.
    loadNumbered(3, 52920);
    audio.streams.erase(path("t1.mp3").toStdString());
    click();
    tick();  // t0 opens
    const DWORD h = openServer();
    const DWORD first = audio.openStreams.begin()->first;
    while (audio.BASS_ChannelIsActive(first) != 0) tick();
    audio.calls.clear();
    tick();
    EXPECT_EQ(opened(), (QStringList{"t1.mp3", "t2.mp3"}));
    const std::size_t writes = audio.wmaServers[h].writes.size();
    tick();
    EXPECT_EQ(audio.wmaServers[h].writes.size(), writes + 1);
    EXPECT_EQ(ui().Ecaption->text(), QStringLiteral("t2"));
}

TEST_F(ServerTab, AListWithNothingPlayableStopsWithTheBox)
{
    struct Case {
        const char* name;
        bool repeat, random;
        int start;
        int currentAfter;
    };
    const Case cases[] = {
        {"plain", false, false, 0, 0},
        {"repeat, started in the middle", true, false, 2, 1},
        {"random", false, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loadNumbered(3, 52920);
        audio.streams.clear();
        ui().ChBrepeat->setChecked(c.repeat);
        ui().chk_random1->setChecked(c.random);
        list().Current = c.start;
        dialogs.boxes.clear();
        audio.calls.clear();
        click();
        tick();
        EXPECT_EQ(opened().size(), 3) << "each entry tried once";
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Can't start Play Channel"));
        EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Error"));
        EXPECT_FALSE(dialogs.boxes[0].hadOwner);
        EXPECT_FALSE(server().isRunning());
        EXPECT_TRUE(audio.wmaServers.empty()) << "the server closed before the box";
        // As before the skips: the stop steps back from the entry it began
        // the pass with.
        EXPECT_EQ(list().Current, c.currentAfter);
    }
}

TEST_F(ServerTab, RepeatTickedDuringTheLastTrackKeepsTheListGoing)
{
    loadNumbered(2, 52920);
    click();
    for (int i = 0; i < 100 && opened().size() < 2; ++i) tick();
    ASSERT_EQ(opened().size(), 2);
    EXPECT_EQ(list().Current, 2) << "the last track plays";
    ui().ChBrepeat->setChecked(true);
    for (int i = 0; i < 100 && opened().size() < 3; ++i) tick();
    EXPECT_EQ(opened(), (QStringList{"t0.mp3", "t1.mp3", "t0.mp3"}));
    EXPECT_TRUE(server().isRunning());
}

TEST_F(ServerTab, PortZeroShowsThePortTheServerGot)
{
    loadNumbered(1);
    ui().Eport->setText(QStringLiteral("0"));
    audio.wmaChosenPort = 41234;
    click();
    EXPECT_TRUE(audio.called("BASS_WMA_EncodeOpenNetwork 128000 0"));
    EXPECT_EQ(ui().Eport->text(), QStringLiteral("41234"));
    ASSERT_EQ(server().ServerClientLog.count(), 1);
    EXPECT_TRUE(server().ServerClientLog.at(0).endsWith(QStringLiteral("   On air on port 41234 (chosen by the system for port 0)")));
    server().StopServerBroadcast();
    EXPECT_EQ(ui().Eport->text(), QStringLiteral("0")) << "the field gets back what was set";
    EXPECT_TRUE(fileBytes("Clients.txt").contains("On air on port 41234"));

    // A port given is the port used: nothing to show, nothing asked.
    ui().Eport->setText(QStringLiteral("8080"));
    audio.calls.clear();
    click();
    EXPECT_FALSE(audio.called("BASS_WMA_EncodeGetPort"));
    EXPECT_EQ(ui().Eport->text(), QStringLiteral("8080"));
    server().StopServerBroadcast();
    EXPECT_EQ(ui().Eport->text(), QStringLiteral("8080"));
}

TEST_F(ServerTab, AReadThatFailsEndsTheTrackWithoutWritingGarbage)
{
    loadNumbered(2);
    click();
    tick();
    const DWORD h = openServer();
    const DWORD stream = audio.openStreams.begin()->first;
    audio.failingReads.insert(stream);
    tick();
    EXPECT_TRUE(audio.wmaServers[h].writes.empty());
    tick();  // the next entry starts
    EXPECT_EQ(opened(), (QStringList{"t0.mp3", "t1.mp3"}));
    EXPECT_TRUE(server().isRunning());
    for (DWORD w : audio.wmaServers[h].writes) EXPECT_LE(w, ServerBroadcast::kFeedBytes);
}

TEST_F(ServerTab, AListEmptiedOrReplacedDuringTheBroadcast)
{
    loadNumbered(3, 10 * kSecond);
    click();
    tick();
    tick();
    const DWORD h = openServer();
    const size_t writesBefore = audio.wmaServers[h].writes.size();
    // Emptied: ticks do nothing, the server stays open.
    list().clearEntries();
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(audio.wmaServers[h].writes.size(), writesBefore);
    EXPECT_TRUE(server().isRunning());
    // Entries again: the feed goes on with the same track.
    load({"x0.mp3", "x1.mp3"}, 52920);
    list().Current = 1;
    tick();
    EXPECT_GT(audio.wmaServers[h].writes.size(), writesBefore);
    EXPECT_EQ(opened(), QStringList{"t0.mp3"});
    // The running track plays to its end, then the entry at Current follows.
    runUntilStopped(200);
    EXPECT_EQ(opened(), (QStringList{"t0.mp3", "x1.mp3"}));
}

TEST_F(ServerTab, TitlesFollowTheTrackAndTheBoxes)
{
    struct Case {
        const char* name;
        const char* artist;
        const char* file;
        const char* caption;
        const char* title;
    };
    const Case cases[] = {
        {"no artist", "", "Song.mp3", "Song", "Song"},
        {"artist and dotted name", "Morning Show", "a.b.mp3", "a.b", "Morning Show - a.b"},
        {"no extension", "DJ", "NoDot", "NoDot", "DJ - NoDot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (server().isRunning()) server().StopServerBroadcast();
        load({QString::fromUtf8(c.file)});
        ui().Etitle->setText(QString::fromUtf8(c.artist));
        ui().Ecaption->setText(QString());
        click();
        const DWORD h = openServer();
        tick();
        EXPECT_EQ(ui().Ecaption->text(), QString::fromUtf8(c.caption));
        ASSERT_FALSE(captions(h).empty());
        EXPECT_EQ(captions(h).back(), c.title);
        EXPECT_EQ(readTextLines(path("PlayedSongs.txt")).value_or(QStringList()),
                  QStringList{QString::fromUtf8(c.title)});
        // An edit of either box goes out at once.
        ui().Etitle->setText(QStringLiteral("Night"));
        EXPECT_EQ(captions(h).back(), std::string("Night - ") + c.caption);
    }
}

TEST_F(ServerTab, TypedTitlesGoOutOnceTheTypingSettles)
{
    loadNumbered(2, 100 * kSecond);
    click();
    const DWORD h = openServer();
    tick();
    ASSERT_EQ(ui().Ecaption->text(), QStringLiteral("t0"));
    const size_t before = captions(h).size();
    // Typed key by key: no caption per keystroke.
    ui().Ecaption->selectAll();
    QTest::keyClicks(ui().Ecaption, "Morning News");
    EXPECT_EQ(captions(h).size(), before);
    // About a second after the last key, the whole title, once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return captions(h).size() > before; }, 3000));
    EXPECT_EQ(captions(h).size(), before + 1);
    EXPECT_EQ(captions(h).back(), "Morning News");
    // Enter sends at once; the Artist box alike.
    QTest::keyClicks(ui().Ecaption, " Live");
    QTest::keyClick(ui().Ecaption, Qt::Key_Return);
    EXPECT_EQ(captions(h).size(), before + 2);
    EXPECT_EQ(captions(h).back(), "Morning News Live");
    QTest::keyClicks(ui().Etitle, "DJ");
    QTest::keyClick(ui().Etitle, Qt::Key_Return);
    EXPECT_EQ(captions(h).size(), before + 3);
    EXPECT_EQ(captions(h).back(), "DJ - Morning News Live");
    // The loop's title goes at once, in place of one still being typed.
    QTest::keyClicks(ui().Ecaption, "!");
    audio.finish(audio.openStreams.begin()->first);
    tick();
    tick();
    EXPECT_EQ(captions(h).back(), "DJ - t1");
    const size_t sent = captions(h).size();
    QTest::keyClick(ui().Ecaption, Qt::Key_Return);
    EXPECT_EQ(captions(h).size(), sent);
}

TEST_F(ServerTab, StopClearsTheTitleBox)
{
    loadNumbered(2, 100 * kSecond);
    click();
    ASSERT_NE(openServer(), 0u);
    tick();
    ASSERT_EQ(ui().Ecaption->text(), QStringLiteral("t0"));
    const int tags = audio.count("BASS_WMA_EncodeSetTag");
    click();
    EXPECT_FALSE(server().isRunning());
    EXPECT_EQ(ui().Ecaption->text(), QString());
    // The closed server is sent nothing more.
    EXPECT_EQ(audio.count("BASS_WMA_EncodeSetTag"), tags);
}

TEST_F(ServerTab, TheSameNameAgainWaitsForThePeriodicCaption)
{
    load({QStringLiteral("Only.mp3")}, 52920);
    ui().ChBrepeat->setChecked(true);
    click();
    const DWORD h = openServer();
    tick();
    ASSERT_EQ(captions(h), std::vector<std::string>{"Only"});
    // The track comes again and again: no caption at its restarts...
    int ticks = 0;
    while (server().FeedTicks < 299 && ticks++ < 2000) tick();
    EXPECT_EQ(captions(h).size(), 1u);
    EXPECT_GT(audio.count("BASS_StreamCreateFile"), 10);
    // ...until the 300th feed tick.
    while (server().FeedTicks < 300 && ticks++ < 2000) tick();
    EXPECT_EQ(captions(h), (std::vector<std::string>{"Only", "Only"}));
}

TEST_F(ServerTab, PlayedSongsKeepsTheNewestTwentyAndGoesWithTheStop)
{
    QStringList names;
    for (int i = 1; i <= 21; ++i) names << QStringLiteral("Song %1.mp3").arg(i);
    load(names, 17640);
    ui().Etitle->setText(QStringLiteral("Radio"));
    click();
    int ticks = 0;
    while (audio.count("BASS_StreamCreateFile") < 21 && ticks++ < 500) tick();
    ASSERT_EQ(audio.count("BASS_StreamCreateFile"), 21);
    QByteArray expected;
    for (int i = 21; i >= 2; --i) expected += QStringLiteral("Radio - Song %1\r\n").arg(i).toUtf8();
    EXPECT_EQ(fileBytes("PlayedSongs.txt"), expected);
    EXPECT_EQ(form->serverBroadcast().PlayedSongs.count(), 20);
    server().StopServerBroadcast();
    EXPECT_FALSE(QFile::exists(path("PlayedSongs.txt")));
    EXPECT_TRUE(form->serverBroadcast().PlayedSongs.isEmpty());
}

TEST_F(ServerTab, APlayedSongsFileThatCannotBeWrittenIsToldOnceAndTheBroadcastGoesOn)
{
    // A folder in the file's place: no writer, root included, can replace it.
    ASSERT_TRUE(QDir().mkdir(path("PlayedSongs.txt")));
    loadNumbered(3, 17640);
    click();
    runUntilStopped(12);
    QCoreApplication::processEvents();
    // Every track of the list started and was fed, though no write of the
    // file succeeded.
    EXPECT_EQ(opened(), (QStringList{"t0.mp3", "t1.mp3", "t2.mp3"})) << dialogs.boxTexts().join(u'|').toStdString();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Cannot create file ") + path("PlayedSongs.txt") + u'.');
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Orvane"));
    // The feed went on after every failed write.
    const DWORD h = audio.closedWmaServers.empty() ? openServer() : audio.closedWmaServers.begin()->first;
    const auto& w = audio.wmaServers.count(h) ? audio.wmaServers[h] : audio.closedWmaServers[h];
    EXPECT_GE(w.writes.size(), 3u);
}

TEST_F(ServerTab, FeedFollowsTheClockNotTheTick)
{
    // Three tracks of 6 s: 1,058,400 bytes each. The first tick after the
    // click opens track 1; the clock starts at the first feed, 200 ms after
    // the click, owing the lead of 2.5 s (441,000 bytes) at once. A tick
    // feeds at most the feed buffer, 28,002 bytes, as whole frames: 28,000.
    loadNumbered(3, 6 * kSecond);
    click();
    const DWORD h = openServer();
    const std::int64_t start = now;
    std::int64_t fed = 0;
    int trackChanges = 0;
    for (int i = 0; i < 130; ++i) {  // 13 s across two track changes
        const size_t before = audio.wmaServers[h].writes.size();
        const int opens = audio.count("BASS_StreamCreateFile");
        tick();
        if (audio.count("BASS_StreamCreateFile") > opens) ++trackChanges;
        for (size_t k = before; k < audio.wmaServers[h].writes.size(); ++k) fed += audio.wmaServers[h].writes[k];
        // Never more than 2.5 s (441,000 bytes) ahead of the clock, which
        // started at the first feed: 176.4 bytes a millisecond since then.
        const std::int64_t clockMs = std::max<std::int64_t>(0, now - start - 200);
        ASSERT_LE(fed, (clockMs + 2500) * 1764 / 10) << "tick " << i;
    }
    EXPECT_EQ(trackChanges, 3);

    // The writes, as runs of equal sizes:
    // - 37 full blocks catch up on the lead; track 1's last 1,058,400 -
    //   37 * 28,000 = 22,400 bytes end it;
    // - a tick opens track 2 (no feed); the feed, still short of its lead,
    //   catches up with 5 full blocks and 18,760 bytes: 1,058,400 + 5 *
    //   28,000 + 18,760 = 1,217,160 bytes fed at 4,400 ms of clock, exactly
    //   (4,400 + 2,500) * 176.4;
    // - then 100 ms a tick, 17,640 bytes, for the rest of track 2:
    //   1,058,400 - 5 * 28,000 - 18,760 = 899,640 = 51 * 17,640;
    // - a tick opens track 3, then 28,000 and 24,920 bytes (three ticks of
    //   17,640) make up for it, and 17,640 a tick again.
    struct Run {
        DWORD bytes;
        int count;
    };
    const Run expected[] = {{28000, 37}, {22400, 1}, {28000, 5}, {18760, 1}, {17640, 51},
                            {28000, 1},  {24920, 1}, {17640, 30}};
    std::vector<Run> runs;
    for (DWORD n : audio.wmaServers[h].writes) {
        if (!runs.empty() && runs.back().bytes == n)
            ++runs.back().count;
        else
            runs.push_back({n, 1});
    }
    ASSERT_EQ(runs.size(), std::size(expected));
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].bytes, expected[i].bytes) << "run " << i;
        EXPECT_EQ(runs[i].count, expected[i].count) << "run " << i;
    }
    // After 13 s the feed stands exactly on its lead: the clock ran 12,800 ms
    // since the first feed, plus 2,500 ms of lead: 15,300 ms * 176.4 =
    // 2,698,920 bytes.
    EXPECT_EQ(fed, 2698920);
}

TEST_F(ServerTab, ClientNoticesAreLoggedInOrderOnTheMainThread)
{
    loadNumbered(2, 10 * kSecond);
    click();
    const DWORD h = openServer();
    audio.wmaClients = 1;
    audio.raiseClientNotice(h, true, "192.0.2.10:50000");
    // Nothing is touched on the notice's thread; the main thread logs it.
    EXPECT_EQ(form->serverBroadcast().ServerClientLog.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->serverBroadcast().ServerClientLog.count() == 1; }, 5000)) << form->serverBroadcast().ServerClientLog.count();
    EXPECT_TRUE(form->serverBroadcast().ServerClientLog.at(0).endsWith(QStringLiteral("   IP=192.0.2.10:50000  Connected.")));
    EXPECT_EQ(ui().StBar->panelText(0), QStringLiteral("Server Clients Number : 1"));

    audio.wmaClients = 2;
    audio.raiseClientNotice(h, true, "192.0.2.11:50001");
    audio.wmaClients = 1;
    audio.raiseClientNotice(h, false, "192.0.2.10:50000");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->serverBroadcast().ServerClientLog.count() == 3; }, 5000)) << form->serverBroadcast().ServerClientLog.count();
    EXPECT_TRUE(form->serverBroadcast().ServerClientLog.at(2).contains(QStringLiteral("IP=192.0.2.10:50000  Disconnected. Connection Length = ")));
    EXPECT_EQ(form->serverBroadcast().ServerClients.count(), 1);
    EXPECT_EQ(ui().StBar->panelText(0), QStringLiteral("Server Clients Number : 1"));

    // A connect raised just before the stop, not yet handed over: it is
    // logged before the close-out, which then ends both clients.
    audio.raiseClientNotice(h, true, "192.0.2.12:50002");
    server().StopServerBroadcast();
    const QStringList lines = readTextLines(path("Clients.txt")).value_or(QStringList());
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("IP=192.0.2.12:50002  Connected.")));
    EXPECT_TRUE(lines[4].contains(QStringLiteral("IP=192.0.2.11:50001  Disconnected. Connection Length = ")));
    EXPECT_TRUE(lines[5].contains(QStringLiteral("IP=192.0.2.12:50002  Disconnected. Connection Length = ")));
    EXPECT_TRUE(form->serverBroadcast().ServerClientLog.isEmpty());
    EXPECT_TRUE(form->serverBroadcast().ServerClients.isEmpty());
    EXPECT_EQ(ui().StBar->panelText(0), QStringLiteral("Server Clients Number : 0"));

    // A late notice of the stopped server reaches neither this log nor the
    // next broadcast's. Each is handed to the main thread and dropped there
    // (the notice's thread has posted it before raiseClientNotice returns).
    audio.raiseClientNotice(h, false, "192.0.2.12:50002");
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(form->serverBroadcast().ServerClientLog.isEmpty());
    click();
    const DWORD next = audio.wmaServers.rbegin()->first;
    ASSERT_NE(next, h);
    audio.raiseClientNotice(h, true, "192.0.2.13:50003");
    // The next broadcast's own notice, raised after it, is logged: by then
    // the late one has been handled before it.
    audio.raiseClientNotice(next, true, "192.0.2.14:50004");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->serverBroadcast().ServerClientLog.count() == 1; }, 5000)) << form->serverBroadcast().ServerClientLog.count();
    EXPECT_TRUE(form->serverBroadcast().ServerClientLog.at(0).endsWith(QStringLiteral("   IP=192.0.2.14:50004  Connected.")));
    server().StopServerBroadcast();
    EXPECT_EQ(readTextLines(path("Clients.txt")).value_or(QStringList()).size(), 8);
}

TEST_F(ServerTab, AClientLogThatCannotBeWrittenIsKeptForTheNextStop)
{
    ASSERT_TRUE(QDir().mkdir(path("Clients.txt")));
    loadNumbered(2, 10 * kSecond);
    click();
    const DWORD h = openServer();
    audio.raiseClientNotice(h, true, "192.0.2.20:1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->serverBroadcast().ServerClientLog.count() == 1; }, 5000)) << form->serverBroadcast().ServerClientLog.count();
    click();  // through the button: the error shows in the standard display
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Cannot open file ") + path("Clients.txt") + u'.');
    EXPECT_FALSE(server().isRunning());
    EXPECT_EQ(form->serverBroadcast().ServerClientLog.count(), 2);  // connect and close-out kept

    ASSERT_TRUE(QDir().rmdir(path("Clients.txt")));
    click();
    const DWORD h2 = openServer();
    audio.raiseClientNotice(h2, true, "192.0.2.21:2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->serverBroadcast().ServerClientLog.count() == 3; }, 5000)) << form->serverBroadcast().ServerClientLog.count();
    audio.wmaClients = 0;
    click();
    const QStringList lines = readTextLines(path("Clients.txt")).value_or(QStringList());
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("192.0.2.20:1  Connected.")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("192.0.2.20:1  Disconnected. Connection Length")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("192.0.2.21:2  Connected.")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral("192.0.2.21:2  Disconnected. Connection Length")));
}

TEST_F(ServerTab, StartLeavesARunningCastAloneWhateverTheOutcome)
{
    QStringList castTracks;
    for (const char* name : {"c0.mp3", "c1.mp3"}) {
        castTracks << path(name);
        audio.streams[path(name).toStdString()] = 100 * kSecond;
    }
    form->playList2()->appendEntries(castTracks);
    form->castBroadcast().StartCastBroadcast();
    // The cast's login comes back from its worker as an event.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->castBroadcast().loggingIn(); }, 3000));
    ASSERT_TRUE(form->castBroadcast().isRunning()) << dialogs.boxTexts().join(" / ").toStdString();
    const audio::HENCODE castEncoder = form->castBroadcast().castEncoder();
    form->castBroadcast().CastListenerLog.add(QStringLiteral("a line of the running cast"));
    loadNumbered(2);

    auto touchesTheCast = [&] {
        for (const std::string& call : audio.calls)
            if (call.rfind("BASS_Encode_", 0) == 0) return call;
        return std::string();
    };
    for (bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "server opens" : "server cannot open");
        audio.wmaOpenSucceeds = opens;
        audio.calls.clear();
        dialogs.boxes.clear();
        click();
        // The cast's encoder is neither stopped nor started again.
        EXPECT_EQ(touchesTheCast(), "");
        EXPECT_TRUE(form->castBroadcast().isRunning());
        EXPECT_EQ(form->castBroadcast().castEncoder(), castEncoder);
        EXPECT_EQ(server().isRunning(), opens);
        EXPECT_EQ(dialogs.boxes.size(), opens ? 0u : 1u);
        EXPECT_TRUE(form->castBroadcast().CastListenerLog.lines().contains(QStringLiteral("a line of the running cast")));
        EXPECT_FALSE(QFile::exists(path("ClientsSHC.txt")));
        if (opens) server().StopServerBroadcast();
    }
}
