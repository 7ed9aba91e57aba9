// The cast as a user runs it: the whole main window (offscreen) on the real
// engine, real LAME, a real Icecast 2 (a separate one, and the local server
// that Start brings up), ffmpeg listeners; tones of distinct pitch tell the
// tracks apart.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "FakeShoutcast.h"
#include "IcecastServer.h"
#include "ServerFixture.h"
#include "app/MainWindow.h"
#include "ui/StatusBar.h"
#include "audio/Engine.h"
#include "cast_broadcast/CastBroadcast.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "ui/TrackListBox.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedDialogs.h"

using namespace fixtures;

namespace {

const double kPitches[] = {440.0, 660.0, 990.0};

std::vector<ToneRun> tonesHeard(const Pcm& pcm)
{
    std::vector<ToneRun> out;
    for (const ToneRun& r : toneRuns(pcm, 0.05, 0.03, 0.02, 0.15))
        if (r.pitch > 0) out.push_back(r);
    return out;
}

bool isOneOfTheTones(double pitch)
{
    for (double p : kPitches)
        if (near(pitch, p, 0.01)) return true;
    return false;
}

// The program's LAME: the child of this process named "lame".
pid_t lameChild()
{
    auto found = scserv_test::childrenNamed(::getpid(), QStringLiteral("lame"));
    return found.size() == 1 ? found[0] : 0;
}

// How long the process has run, in seconds (-1 when it is gone).
double processAge(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid)), up(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !up.open(QIODevice::ReadOnly)) return -1;
    const QByteArray s = stat.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20) return -1;
    const double started = fields[19].toDouble() / double(::sysconf(_SC_CLK_TCK));
    return up.readAll().split(' ').value(0).toDouble() - started;
}

class OnAir : public ::testing::Test {
protected:
    TempDir tones;
    QTemporaryDir progDir;
    QString prog;
    audio::Engine engine;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;
    QStringList files;

    void SetUp() override
    {
        const char* names[] = {"a.mp3", "b.mp3", "c.mp3"};
        for (int i = 0; i < 3; ++i)
            files << QString::fromStdString(makeTone(tones.path(), names[i], tone(kPitches[i], 1.8)));
    }
    void TearDown() override { closeWindow(); }
    void closeWindow()
    {
        if (form) {
            pressStop();
            TForm1::CloseAction action = TForm1::CloseAction::Free;
            form->FormClose(action);
            form.reset();
        }
    }
    void openWindow(const QString& programFolder)
    {
        prog = programFolder;
        form = std::make_unique<TForm1>(engine, dialogs, prog);
        ASSERT_TRUE(form->FormCreate()) << dialogs.boxTexts().join(" / ").toStdString();
        form->playList2()->appendEntries(files);
        form->playList2()->Current = 0;
    }
    // A program folder whose local server only runs (the cast goes to a
    // server of the test's own).
    QString programFolderWithIdleServer()
    {
        const QString p = progDir.path();
        QDir().mkpath(p + "/SHOUTcast");
        QFile::copy(FAKE_SC_SERV, p + "/SHOUTcast/sc_serv");
        QFile::setPermissions(p + "/SHOUTcast/sc_serv", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return p;
    }
    // Stop by the button. The button judges by the streams: a click in the
    // moment between a track's end and the next tick starts the list again
    // instead, so such a click is followed by another.
    void pressStop()
    {
        for (int i = 0; i < 5 && cast().isRunning(); ++i) {
            ui().btn_start->click();
            if (cast().isRunning()) QTest::qWait(150);
        }
    }
    Ui::TForm1& ui() { return form->ui(); }
    CastBroadcast& cast() { return form->castBroadcast(); }
    QString panel() { return ui().StBar->panelText(1); }
    QString boxes() { return dialogs.boxTexts().join(" / "); }

    // A listener that comes (back) when the server serves the mount, and
    // hears tones within the time.
    void expectHeardAgain(enginetest::IcecastServer* ice, const std::string& mount, const std::string& url,
                          int withinMs, const char* what)
    {
        SCOPED_TRACE(what);
        const long long t0 = nowMs();
        if (ice)
            ASSERT_TRUE(QTest::qWaitFor([&] { return ice->hasSource(mount); }, withinMs))
                << cast().reconnecting() << " " << ui().StBar->panelToolTip(1).toStdString();
        TempDir d;
        std::unique_ptr<StreamRecorder> listener;
        long long since = 0;
        bool heard = false;
        while (!heard && nowMs() - t0 < withinMs + 3000) {
            if (!listener) {
                listener = std::make_unique<StreamRecorder>(url, d.file("again.raw"), "mp3");
                since = nowMs();
            }
            QTest::qWait(250);
            if (listener->bytes() >= std::size_t(1.5 * 44100 * 4)) {
                Pcm pcm = listener->finish();
                for (const ToneRun& r : tonesHeard(pcm)) heard = heard || isOneOfTheTones(r.pitch);
                listener.reset();
                break;
            }
            // ffmpeg gives up on a mount that is not there yet: try again.
            if (listener->bytes() == 0 && nowMs() - since > 1500) listener.reset();
        }
        EXPECT_TRUE(heard) << "after " << (nowMs() - t0) << " ms; " << ui().StBar->panelToolTip(1).toStdString();
        EXPECT_LE(nowMs() - t0, withinMs + 2500);
        EXPECT_TRUE(cast().isRunning());
        EXPECT_EQ(ui().btn_start->text(), "Stop");
    }
};

}  // namespace

TEST_F(OnAir, TheListRepeatsToIcecastWithTitlesCountAndComesBackAfterAnOutageAndLame)
{
    enginetest::IcecastServer ice;
    openWindow(programFolderWithIdleServer());
    ui().ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui().ed_Password->setText(QString::fromStdString(ice.password()));
    ui().chk_AutoReconnect->setChecked(true);
    ui().chk_repeat->setChecked(true);

    ui().btn_start->click();
    ASSERT_TRUE(cast().isRunning()) << boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
    TempDir d;
    StreamRecorder listener(ice.url("/live"), d.file("heard.raw"), "mp3");

    // Each track's title shows while it plays, the first one included.
    std::vector<std::string> titles;
    const long long t0 = nowMs();
    while (nowMs() - t0 < 8000 && titles.size() < 4) {
        auto t = ice.title("/live");
        if (t && (titles.empty() || titles.back() != *t)) titles.push_back(*t);
        QTest::qWait(40);
    }
    ASSERT_GE(titles.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 3), (std::vector<std::string>{"a", "b", "c"}));

    // The first poll (100 ticks) shows the listener.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel() == "SHOUDCast Clients Number : 1"; }, 9000))
        << panel().toStdString();

    // The tones in order, at their pitches, with no gap over 100 ms.
    Pcm heard = listener.finish();
    auto runs = tonesHeard(heard);
    ASSERT_GE(runs.size(), 3u) << heard.seconds() << " s heard";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(near(runs[i].pitch, kPitches[i], 0.01)) << i << ": " << runs[i].pitch;
        EXPECT_GT(runs[i].length, 1.5) << i;
    }
    const double end = runs.back().start + runs.back().length;
    for (const Gap& g : findGaps(heard.sliceSeconds(runs[0].start, end - runs[0].start), 0.02, 0.1, true))
        ADD_FAILURE() << "a gap of " << g.length << " s at " << g.start;

    // Icecast away for 5 s: the cast comes back by itself within 10 s of
    // its return, and the window says Stop all along. The count's panel
    // says it is reconnecting instead of showing the last count.
    ice.stop();
    const long long down = nowMs();
    while (nowMs() - down < 5000) {
        QTest::qWait(100);
        ASSERT_EQ(ui().btn_start->text(), "Stop");
    }
    EXPECT_TRUE(cast().reconnecting());
    EXPECT_TRUE(panel().startsWith("Reconnecting")) << panel().toStdString();
    ice.start();
    expectHeardAgain(&ice, "/live", ice.url("/live"), 10000, "after the server's return");
    EXPECT_TRUE(panel() == "Reconnected" || panel().startsWith("SHOUDCast Clients Number : ")) << panel().toStdString();
    EXPECT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();

    // LAME killed: a new one, and the cast resumes.
    const pid_t lame = lameChild();
    ASSERT_NE(lame, 0);
    ASSERT_EQ(::kill(lame, SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live") == false || lameChild() != lame; }, 5000));
    expectHeardAgain(&ice, "/live", ice.url("/live"), 10000, "after LAME was killed");
    EXPECT_NE(lameChild(), lame);
    EXPECT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();

    pressStop();
    EXPECT_FALSE(cast().isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ice.hasSource("/live"); }, 3000));
}

TEST_F(OnAir, WhatTheOperatorReadsOnFailureAndTypesOnTheAir)
{
    enginetest::IcecastServer ice;
    files = {QString::fromStdString(makeTone(tones.path(), "Long Tone.mp3", tone(440, 20.0)))};
    openWindow(programFolderWithIdleServer());
    cast().setLocalServerWaitMs(0);

    // Each failure's box: the described text, then why, in words.
    const std::string closed = "127.0.0.1:" + std::to_string(freePort(true));
    const QString prefix = QStringLiteral("Couldn't setup connection with server\n\n");
    struct Case {
        std::string server, pass;
        QString reason;
    } cases[] = {
        {ice.address() + "/live", "wrong", "Password refused."},
        {closed + "/live", ice.password(),
         QString::fromStdString("Connection refused by " + closed + " (nothing listens there).")},
        {"no-such-host.invalid:8000/live", ice.password(), "Host not found: no-such-host.invalid."},
        {"127.0.0.1:99999/live", ice.password(),
         "Address not valid: \"127.0.0.1:99999/live\" (give host:port for SHOUTcast, host:port/mount for Icecast)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        dialogs.boxes.clear();
        ui().ed_server->setText(QString::fromStdString(c.server));
        ui().ed_Password->setText(QString::fromStdString(c.pass));
        ui().btn_start->click();
        // The login's result comes back from its worker.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().isRunning(); }, 8000));
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, prefix + c.reason);
    }

    // On the air, a title typed key by key reaches Icecast once, whole: no
    // partial title ever shows there.
    dialogs.boxes.clear();
    ui().ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui().ed_Password->setText(QString::fromStdString(ice.password()));
    ui().btn_start->click();
    ASSERT_TRUE(cast().isRunning()) << boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.title("/live").value_or("") == "Long Tone"; }, 5000));
    std::set<std::string> seen;
    auto look = [&] {
        const auto t = ice.title("/live");
        if (t) seen.insert(*t);
        return t.value_or("");
    };
    ui().ed_TrackTitle->selectAll();
    for (char key : std::string("Morning News")) {
        QTest::keyClick(ui().ed_TrackTitle, key);
        QTest::qWait(60);
        look();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return look() == "Morning News"; }, 4000));
    EXPECT_EQ(seen, (std::set<std::string>{"Long Tone", "Morning News"}));
    EXPECT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();
    pressStop();
}

TEST_F(OnAir, ADeathWithoutAutoReconnectEndsTheCast)
{
    enginetest::IcecastServer ice;
    openWindow(programFolderWithIdleServer());
    ui().ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui().ed_Password->setText(QString::fromStdString(ice.password()));
    ui().chk_AutoReconnect->setChecked(false);
    ui().chk_repeat->setChecked(true);
    ui().btn_start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000)) << boxes().toStdString();
    ASSERT_NE(lameChild(), 0);

    ice.stop();
    // The death's box once, then the stopped state: LAME and our local
    // server gone, the fields free, the count cleared, the log written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().isRunning(); }, 10000)) << boxes().toStdString();
    EXPECT_EQ(boxes(), "The server connection died!");
    EXPECT_EQ(ui().btn_start->text(), "Start");
    EXPECT_TRUE(ui().ed_server->isEnabled());
    EXPECT_EQ(panel(), "SHOUDCast Clients Number : 0");
    EXPECT_TRUE(QTest::qWaitFor([&] { return lameChild() == 0; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->localShoutcastServer().ShoutcastProcess() == 0; }, 5000));
    EXPECT_TRUE(QFile::exists(prog + "/ClientsSHC.txt"));
    // Past the next track ends (1.8 s each): no box blames a file.
    QTest::qWait(4000);
    EXPECT_EQ(boxes(), "The server connection died!");
    EXPECT_FALSE(cast().isRunning());
}

TEST_F(OnAir, ShoutcastListenersAreLoggedToClientsShc)
{
    enginetest::FakeShoutcast server("secret");
    openWindow(programFolderWithIdleServer());
    ui().ed_server->setText(QString::fromStdString(server.address()));
    ui().ed_Password->setText("secret");
    ui().btn_start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().loggingIn(); }, 6000));
    ASSERT_TRUE(cast().isRunning()) << boxes().toStdString();
    // The ticks up to the first poll, driven here.
    for (int i = cast().castTicks(); i < 100; ++i) cast().TimerTimer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel() == "SHOUDCast Clients Number : 2"; }, 5000))
        << panel().toStdString();
    ASSERT_EQ(form->castBroadcast().CastListenerLog.count(), 2);
    pressStop();
    ASSERT_FALSE(cast().isRunning());

    QFile f(prog + "/ClientsSHC.txt");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), 5) << lines.join('|').toStdString();  // four lines and the end
    EXPECT_TRUE(lines[0].endsWith("   IP=192.0.2.5  UID=12  Connected\r"));
    EXPECT_TRUE(lines[1].endsWith("   IP=192.0.2.9  UID=13  Connected\r"));
    EXPECT_TRUE(lines[2].contains("   IP=192.0.2.5  UID=12  Disconnected. Connection Length = 00:00:"));
    EXPECT_TRUE(lines[3].contains("   IP=192.0.2.9  UID=13  Disconnected. Connection Length = 00:00:"));
    EXPECT_EQ(lines[4], "");
    // The Icecast form was asked first, the SHOUTcast form answered.
    bool viewXml = false;
    for (const auto& r : server.requests()) viewXml = viewXml || r.target.find("mode=viewxml") != std::string::npos;
    EXPECT_TRUE(viewXml);
}

TEST_F(OnAir, StartBringsUpTheLocalServerAndTheCastOutlivesItsDeath)
{
    scserv_test::ProgramFolder folder;
    openWindow(folder.path());
    const std::string address = "127.0.0.1:" + std::to_string(folder.port());
    ui().ed_server->setText(QString::fromStdString(address));  // the default form, on the test's port
    ui().chk_AutoReconnect->setChecked(true);
    ui().chk_repeat->setChecked(true);

    ASSERT_EQ(ui().ed_Password->text(), QStringLiteral("rosewood"));  // the shipped default
    ui().btn_start->click();
    ASSERT_TRUE(cast().isRunning()) << boxes().toStdString();
    const qint64 server = form->localShoutcastServer().ShoutcastProcess();
    ASSERT_NE(server, 0);
    expectHeardAgain(nullptr, "/", "http://" + address + "/", 5000, "the first start");
    // The box's shipped default gave way to the local server's own password
    // (when the login began, once the server answered).
    EXPECT_EQ(ui().ed_Password->text().toUtf8(), folder.password());

    // The local server dies: it is started again, and the cast with it.
    ASSERT_EQ(::kill(pid_t(server), SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->localShoutcastServer().ShoutcastProcess() != server; }, 10000))
        << ui().StBar->panelToolTip(1).toStdString();
    expectHeardAgain(nullptr, "/", "http://" + address + "/", 10000, "after the server's death");
    EXPECT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();

    // Its Icecast dies while the launcher lives on (showing the failure):
    // the launcher is ended and started again, and the cast with it.
    const qint64 second = form->localShoutcastServer().ShoutcastProcess();
    const auto icecast = scserv_test::childrenNamed(pid_t(second), QStringLiteral("icecast2"));
    ASSERT_EQ(icecast.size(), 1u);
    // (The launcher starts an Icecast that crashes in its first seconds
    // again by itself; this one dies later.)
    ASSERT_TRUE(QTest::qWaitFor([&] { return processAge(icecast[0]) > 6.0; }, 10000));
    ASSERT_EQ(::kill(icecast[0], SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->localShoutcastServer().ShoutcastProcess() != second; }, 10000))
        << ui().StBar->panelToolTip(1).toStdString();
    expectHeardAgain(nullptr, "/", "http://" + address + "/", 10000, "after its Icecast's death");
    EXPECT_TRUE(QTest::qWaitFor([&] { return scserv_test::ended(pid_t(second)); }, 3000));

    pressStop();
    EXPECT_FALSE(cast().isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->localShoutcastServer().ShoutcastProcess() == 0; }, 5000));
    EXPECT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();
    closeWindow();  // while its program folder is there
    EXPECT_TRUE(QFile::exists(folder.path() + "/ClientsSHC.txt"));
}

// A Start whose login fails (an operator's own password, which the local
// server does not know) leaves no server of its own running.
TEST_F(OnAir, AFailedStartEndsTheLocalServerItStarted)
{
    scserv_test::ProgramFolder folder;
    openWindow(folder.path());
    ui().ed_server->setText(QStringLiteral("127.0.0.1:%1").arg(folder.port()));
    ui().ed_Password->setText(QStringLiteral("an-operators-own"));
    ui().btn_start->click();
    // The server's readiness and the login's result come as events.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cast().isRunning(); }, 10000));
    EXPECT_EQ(ui().ed_Password->text(), QStringLiteral("an-operators-own"));  // kept
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->localShoutcastServer().ShoutcastProcess() == 0; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return scserv_test::processesWithExe(folder.serverPath()).empty(); }, 3000));
    EXPECT_TRUE(boxes().contains(QStringLiteral("Couldn't setup connection with server"))) << boxes().toStdString();
}

// Unplayable entries between two good ones: the Icecast listener hears the
// two tones one after the other with no gap, no box comes, the mount stays,
// and ClientsSHC.txt names each skipped file.
TEST_F(OnAir, UnplayableEntriesAreSkippedWithoutAGap)
{
    enginetest::IcecastServer ice;
    openWindow(programFolderWithIdleServer());
    const QStringList bad{QString::fromStdString(makeBroken(tones.path(), "garbage.mp3", Broken::Text)),
                          QString::fromStdString(makeBroken(tones.path(), "empty.mp3", Broken::Empty)),
                          QString::fromStdString(makeBroken(tones.path(), "notes.ogg", Broken::Text))};
    form->playList2()->clearEntries();
    form->playList2()->appendEntries(QStringList{files[0]} + bad + QStringList{files[1]});
    form->playList2()->Current = 0;
    ui().ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui().ed_Password->setText(QString::fromStdString(ice.password()));

    ui().btn_start->click();
    ASSERT_TRUE(cast().isRunning()) << boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
    TempDir d;
    StreamRecorder listener(ice.url("/live"), d.file("heard.raw"), "mp3");
    // The list plays through (a, the skips, b) and the cast stops by itself.
    const long long t0 = nowMs();
    while (cast().isRunning() && nowMs() - t0 < 10000) {
        QTest::qWait(50);
        ASSERT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();
    }
    EXPECT_FALSE(cast().isRunning());
    EXPECT_EQ(ui().StBar->panelText(2), "Cast skipped notes.ogg");

    Pcm heard = listener.finish();
    auto runs = tonesHeard(heard);
    ASSERT_EQ(runs.size(), 2u) << heard.seconds() << " s heard";
    EXPECT_TRUE(near(runs[0].pitch, kPitches[0], 0.01)) << runs[0].pitch;
    EXPECT_TRUE(near(runs[1].pitch, kPitches[1], 0.01)) << runs[1].pitch;
    const double end = runs[1].start + runs[1].length;
    double longest = 0;
    for (const Gap& g : findGaps(heard.sliceSeconds(runs[0].start, end - runs[0].start), 0.02, 0.005, true))
        longest = std::max(longest, g.length);
    std::printf("[ figure ] Icecast listener: longest silence at the skips %.3f s\n", longest);
    EXPECT_LT(longest, 0.1);

    QFile f(prog + "/ClientsSHC.txt");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(f.readAll());
    for (const QString& b : bad)
        EXPECT_TRUE(log.contains("   Skipped " + b + ": not a file format that can be played (error 41)"))
            << log.toStdString();
}

// A one-track list with Repeat: the track comes again and again, the mount
// stays and the listener hears on (it used to play once and end the cast).
TEST_F(OnAir, RepeatOnAOneTrackListGoesOn)
{
    enginetest::IcecastServer ice;
    openWindow(programFolderWithIdleServer());
    form->playList2()->clearEntries();
    form->playList2()->appendEntries({files[2]});
    form->playList2()->Current = 0;
    ui().ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui().ed_Password->setText(QString::fromStdString(ice.password()));
    ui().chk_repeat->setChecked(true);

    ui().btn_start->click();
    ASSERT_TRUE(cast().isRunning()) << boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
    TempDir d;
    StreamRecorder listener(ice.url("/live"), d.file("heard.raw"), "mp3");
    // Three plays of the 1.8 s track.
    const long long t0 = nowMs();
    while (nowMs() - t0 < 6000) {
        QTest::qWait(100);
        ASSERT_TRUE(cast().isRunning());
        ASSERT_TRUE(ice.hasSource("/live"));
    }
    Pcm heard = listener.finish();
    auto runs = tonesHeard(heard);
    ASSERT_FALSE(runs.empty());
    double toneSeconds = 0;
    for (const ToneRun& r : runs) {
        EXPECT_TRUE(near(r.pitch, kPitches[2], 0.01)) << r.pitch;
        toneSeconds += r.length;
    }
    EXPECT_GT(toneSeconds, 4.5) << "heard " << heard.seconds() << " s";
    const double end = runs.back().start + runs.back().length;
    for (const Gap& g : findGaps(heard.sliceSeconds(runs[0].start, end - runs[0].start), 0.02, 0.1, true))
        ADD_FAILURE() << "a gap of " << g.length << " s at " << g.start;
    EXPECT_TRUE(dialogs.boxes.empty()) << boxes().toStdString();
}
