// Both broadcasts at once in one program: the cast plays play list 2 to an
// Icecast, then the server broadcast starts on play list 1 (leaving the cast
// alone), and two WMA players and an Icecast listener each hear their own
// list, in order, without gaps. Then the cast's LAME is killed: the cast
// comes back by itself while the WMA players hear on without a gap, 20 s in
// all. The server's Start with a cast listener connected; an unattended
// start from the command line left alone for longer than its lists. And
// while the cast reconnects to an address that never answers, the WMA
// players hear on without a stall, and a Stop during an attempt takes effect
// at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "IcecastServer.h"
#include "StationFixture.h"
#include "app/CommandLine.h"
#include "ui/TextFile.h"
#include "cast_broadcast/CastBroadcast.h"
#include "ui/TrackListBox.h"
#include "server_broadcast/ServerBroadcast.h"

using namespace fixtures;

namespace {

// Both broadcasts set up in the window: play list 1 served as WMA on the
// port at 128 kbit/s, play list 2 cast to the Icecast's /live, both with
// Repeat.
void loadBothLists(station::Window& w, int port, const QStringList& serverFiles, const QStringList& castFiles,
                   const enginetest::IcecastServer& ice)
{
    Ui::TForm1& ui = w.ui();
    ui.Eport->setText(QString::number(port));
    ui.CBrates->setCurrentText(QStringLiteral("128000"));
    ui.ChBrepeat->setChecked(true);
    w.form().playList1()->appendEntries(serverFiles);
    ui.ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui.ed_Password->setText(QString::fromStdString(ice.password()));
    ui.chk_repeat->setChecked(true);
    w.form().playList2()->appendEntries(castFiles);
}

}  // namespace

TEST(Station, BothBroadcastsAtOnceEachListenerHearsItsOwnList)
{
    TempDir tones;
    const std::vector<double> serverPitches{440.0, 550.0, 660.0};
    const std::vector<double> castPitches{770.0, 880.0, 990.0};
    const QStringList serverFiles = station::makeTones(tones, "server", serverPitches, 3.0);
    const QStringList castFiles = station::makeTones(tones, "cast", castPitches, 3.0);
    enginetest::IcecastServer ice;

    station::Window w;
    Ui::TForm1& ui = w.ui();
    const int port = freePort();
    loadBothLists(w, port, serverFiles, castFiles, ice);

    // The cast first; the server's start leaves it alone.
    ui.btn_start->click();
    ASSERT_TRUE(w.form().castBroadcast().isRunning()) << w.boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
    QTest::qWait(1000);
    ui.Bstart->click();
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Stop")) << w.boxes().toStdString();
    EXPECT_TRUE(w.form().castBroadcast().isRunning());
    EXPECT_EQ(ui.btn_start->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(QFile::exists(w.programPath("/ClientsSHC.txt"))) << "the server's start wrote the listener log";
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 8000)) << ice.errorLog();

    TempDir rec;
    const std::string wma = "127.0.0.1:" + std::to_string(port) + "/";
    StreamRecorder mmsh("mmsh://" + wma, rec.file("mmsh.raw"), "asf");
    StreamRecorder http("http://" + wma, rec.file("http.raw"), "asf");
    std::unique_ptr<StreamRecorder> mp3;
    // The source may need a moment before its mount takes listeners.
    for (int tries = 0; tries < 10 && !mp3; ++tries) {
        mp3 = std::make_unique<StreamRecorder>(ice.url("/live"), rec.file("cast.raw"), "mp3");
        if (!QTest::qWaitFor([&] { return mp3->bytes() > 0; }, 1500)) mp3.reset();
    }
    ASSERT_TRUE(mp3) << "no listener got the cast";

    QTest::qWait(10000);
    // The cast listener's part ends here: a source that goes takes its
    // listeners with it.
    Pcm fromCast = mp3->finish();
    ui.chk_AutoReconnect->setChecked(true);
    const int lame = station::childNamed("lame");
    ASSERT_NE(lame, 0);
    ::kill(lame, SIGKILL);
    EXPECT_TRUE(QTest::qWaitFor([&] { int l = station::childNamed("lame"); return l != 0 && l != lame; }, 8000))
        << "the cast did not come back";
    EXPECT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 8000));
    QTest::qWait(10000);
    EXPECT_TRUE(w.dialogs().boxes.empty()) << w.boxes().toStdString();
    EXPECT_TRUE(w.form().serverBroadcast().isRunning());
    EXPECT_TRUE(w.form().castBroadcast().isRunning());

    // Stop both, as a user does (the server asks, clients being connected).
    w.dialogs().answers.push_back(Dialogs::Answer::Yes);
    ui.Bstart->click();
    w.stopCast();
    EXPECT_EQ(ui.Bstart->text(), QStringLiteral("Start"));
    EXPECT_EQ(ui.btn_start->text(), QStringLiteral("Start"));

    struct Heard {
        const char* who;
        Pcm pcm;
        const std::vector<double>& list;
    };
    Heard heard[] = {{"WMA over MMS", mmsh.finish(), serverPitches},
                     {"WMA over HTTP", http.finish(), serverPitches},
                     {"cast through Icecast", fromCast, castPitches}};
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.who);
        const bool wma = &h.list == &serverPitches;
        EXPECT_GT(h.pcm.seconds(), wma ? 18.0 : 8.0);
        // 3 s tracks, each followed by the next entry.
        station::expectListInOrder(station::pitchesHeard(h.pcm), h.list, wma ? 6 : 3);
        station::expectNoGaps(h.pcm.sliceSeconds(0.5, h.pcm.seconds() - 1.0));
    }

    // Both logs written at the stop.
    const QStringList clients = readTextLines(w.programPath("/Clients.txt")).value_or(QStringList());
    EXPECT_EQ(clients.filter("  Connected.").size(), 2) << clients.join('\n').toStdString();
    EXPECT_EQ(clients.filter("  Disconnected. Connection Length = ").size(), 2) << clients.join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(w.programPath("/ClientsSHC.txt")));
}

// The cast is on the air with a listener when the "Server" tab's Start is
// pressed: the listener hears on without a gap and stays connected, and
// Icecast's source is the same connection before and after.
TEST(Station, TheServersStartLeavesTheCastAlone)
{
    TempDir tones;
    const std::vector<double> castPitches{770.0, 880.0, 990.0};
    const QStringList serverFiles = station::makeTones(tones, "server", {440.0}, 3.0);
    const QStringList castFiles = station::makeTones(tones, "cast", castPitches, 2.0);
    enginetest::IcecastServer ice;

    station::Window w;
    Ui::TForm1& ui = w.ui();
    loadBothLists(w, freePort(), serverFiles, castFiles, ice);

    ui.btn_start->click();
    ASSERT_TRUE(w.form().castBroadcast().isRunning()) << w.boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
    TempDir rec;
    std::unique_ptr<StreamRecorder> listener;
    for (int tries = 0; tries < 10 && !listener; ++tries) {
        listener = std::make_unique<StreamRecorder>(ice.url("/live"), rec.file("cast.raw"), "mp3");
        if (!QTest::qWaitFor([&] { return listener->bytes() > 0; }, 1500)) listener.reset();
    }
    ASSERT_TRUE(listener) << "no listener got the cast";
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener->bytes() >= std::size_t(2 * 44100 * 4); }, 5000));
    const auto sourceSince = ice.sourceStat("/live", "stream_start");
    ASSERT_TRUE(sourceSince.has_value()) << ice.adminStats().value_or("no stats");

    const auto pressed = std::chrono::steady_clock::now();
    ui.Bstart->click();
    const double clickMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
    std::printf("[ figure ] the server's Start held the main thread %.1f ms\n", clickMs);
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Stop")) << w.boxes().toStdString();
    EXPECT_EQ(ui.btn_start->text(), QStringLiteral("Stop"));

    // 5 s more: the listener's recording grows all along (a source that
    // goes takes its listeners with it).
    std::size_t before = listener->bytes();
    for (int second = 0; second < 5; ++second) {
        QTest::qWait(1000);
        const std::size_t now = listener->bytes();
        EXPECT_GT(now, before + 44100 * 4 / 2) << "the cast listener stalled in second " << second;
        before = now;
    }
    EXPECT_EQ(ice.sourceStat("/live", "stream_start"), sourceSince) << "Icecast's source was reconnected";
    EXPECT_EQ(ice.sourceStat("/live", "listeners"), std::optional<std::string>("1"));
    EXPECT_FALSE(QFile::exists(w.programPath("/ClientsSHC.txt"))) << "the cast was stopped in between";

    const Pcm heard = listener->finish();
    EXPECT_GT(heard.seconds(), 6.0);
    station::expectListInOrder(station::pitchesHeard(heard), castPitches, 3);
    station::expectNoGaps(heard.sliceSeconds(0.5, heard.seconds() - 1.0));
    EXPECT_TRUE(w.dialogs().boxes.empty()) << w.boxes().toStdString();

    w.dialogs().answers.push_back(Dialogs::Answer::Yes);
    ui.Bstart->click();
    w.stopCast();
}

// An unattended station in a fresh program home, started from the command
// line with Repeat for both lists, left alone for three passes of its lists:
// both broadcasts stay on the air, and the server, whose port field held 0,
// shows the port it got, where a player tunes in.
TEST(Station, AnUnattendedStartOutlivesItsLists)
{
    TempDir tones;
    const std::vector<double> serverPitches{440.0, 550.0};
    const std::vector<double> castPitches{880.0, 990.0};
    const QStringList serverFiles = station::makeTones(tones, "server", serverPitches, 1.5);
    const QStringList castFiles = station::makeTones(tones, "cast", castPitches, 1.5);
    const std::string serverList = writeFile(tones.file("server.m3u"), (serverFiles.join("\r\n") + "\r\n").toStdString());
    const std::string castList = writeFile(tones.file("cast.m3u"), (castFiles.join("\r\n") + "\r\n").toStdString());
    enginetest::IcecastServer ice;

    station::Window w;
    Ui::TForm1& ui = w.ui();
    ASSERT_EQ(ui.Eport->text(), QStringLiteral("0")) << "a fresh home";
    ASSERT_FALSE(ui.ChBrepeat->isChecked() || ui.chk_repeat->isChecked());
    // The cast's server as the operator set it up.
    ui.ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui.ed_Password->setText(QString::fromStdString(ice.password()));

    const ParsedCommandLine parsed =
        parseCommandLine({"orvane", "--server-list", QString::fromStdString(serverList), "--cast-list",
                          QString::fromStdString(castList), "--repeat-server", "--repeat-cast", "--start-server",
                          "--start-cast", "--minimized"});
    ASSERT_TRUE(parsed.options);
    applyStartOptions(w.form(), *parsed.options);
    ASSERT_TRUE(w.form().serverBroadcast().isRunning()) << w.boxes().toStdString();
    ASSERT_TRUE(w.form().castBroadcast().isRunning()) << w.boxes().toStdString();
    const int port = ui.Eport->text().toInt();
    ASSERT_GT(port, 0) << "the field shows " << ui.Eport->text().toStdString();
    EXPECT_TRUE(w.form().serverBroadcast().ServerClientLog.lines().filter(QStringLiteral("On air on port %1").arg(port)).size() == 1);

    TempDir rec;
    StreamRecorder wma("mmsh://127.0.0.1:" + std::to_string(port) + "/", rec.file("wma.raw"), "asf");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
    StreamRecorder mp3(ice.url("/live"), rec.file("cast.raw"), "mp3");
    // Three passes of each list.
    QTest::qWait(9500);
    EXPECT_TRUE(w.form().serverBroadcast().isRunning());
    EXPECT_TRUE(w.form().castBroadcast().isRunning());
    EXPECT_TRUE(ice.hasSource("/live"));
    EXPECT_TRUE(w.dialogs().boxes.empty()) << w.boxes().toStdString();

    struct Heard {
        const char* who;
        Pcm pcm;
        const std::vector<double>& list;
    };
    Heard heard[] = {{"WMA over MMS", wma.finish(), serverPitches}, {"cast through Icecast", mp3.finish(), castPitches}};
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.who);
        EXPECT_GT(h.pcm.seconds(), 8.0);
        station::expectListInOrder(station::pitchesHeard(h.pcm), h.list, 5);
        station::expectNoGaps(h.pcm.sliceSeconds(0.5, h.pcm.seconds() - 1.0));
    }
    w.dialogs().answers.push_back(Dialogs::Answer::Yes);
    ui.Bstart->click();
    w.stopCast();
    EXPECT_EQ(ui.Eport->text(), QStringLiteral("0"));
}

namespace {

// Watches a player's recording grow from a thread of its own (the main
// thread may be the one held up) and keeps the longest time it did not.
class ArrivalWatch {
public:
    explicit ArrivalWatch(const StreamRecorder& recorder)
        : thread_([this, &recorder] {
              std::size_t last = 0;
              long long lastGrowth = 0;
              while (!done_) {
                  const std::size_t now = recorder.bytes();
                  const long long t = nowMs();
                  if (now > last) {
                      // From the first second of audio on: before it a player
                      // is still filling its buffer.
                      if (last >= 44100 * 4) longest_ = std::max(longest_.load(), t - lastGrowth);
                      last = now;
                      lastGrowth = t;
                  }
                  sleepMs(20);
              }
          })
    {
    }
    ~ArrivalWatch() { stop(); }
    // The longest time without new audio, in ms.
    long long stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long long> longest_{0};
    std::thread thread_;
};

}  // namespace

TEST(Station, TheCastReconnectingToASilentAddressHoldsUpNoWmaPlayerAndStopsAtOnce)
{
    TempDir tones;
    const std::vector<double> serverPitches{440.0, 550.0, 660.0};
    const QStringList serverFiles = station::makeTones(tones, "server", serverPitches, 3.0);
    const QStringList castFiles = station::makeTones(tones, "cast", {770.0, 880.0}, 3.0);
    enginetest::IcecastServer ice;

    station::Window w;
    Ui::TForm1& ui = w.ui();
    const int port = freePort();
    loadBothLists(w, port, serverFiles, castFiles, ice);
    ui.chk_AutoReconnect->setChecked(true);

    ui.Bstart->click();
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Stop")) << w.boxes().toStdString();
    ui.btn_start->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000)) << w.boxes().toStdString();

    TempDir rec;
    const std::string wma = "127.0.0.1:" + std::to_string(port) + "/";
    StreamRecorder mmsh("mmsh://" + wma, rec.file("mmsh.raw"), "asf");
    StreamRecorder http("http://" + wma, rec.file("http.raw"), "asf");
    ArrivalWatch mmshWatch(mmsh), httpWatch(http);
    QTest::qWait(2000);

    // The cast's server goes, and its address then takes connections into a
    // backlog that nobody accepts: every login waits for its whole time-out.
    const int icePort = ice.port();
    ice.stop();
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(icePort));
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 0), 0);

    // Two attempts' logins (1 s and 2 s pauses, 5 s each) while the players listen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.form().castBroadcast().reconnecting(); }, 8000));
    QTest::qWait(9000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.form().castBroadcast().loggingIn(); }, 4000));
    EXPECT_EQ(ui.btn_start->text(), QStringLiteral("Stop"));
    // A Stop during a login takes effect at once.
    const long long stopAt = nowMs();
    ui.btn_start->click();
    EXPECT_LT(nowMs() - stopAt, 1000);
    EXPECT_EQ(ui.btn_start->text(), QStringLiteral("Start"));
    EXPECT_FALSE(w.form().castBroadcast().reconnecting());
    EXPECT_TRUE(QTest::qWaitFor([&] { return station::childNamed("lame") == 0; }, 2000));
    QTest::qWait(2000);
    ::close(silent);

    const long long mmshStall = mmshWatch.stop(), httpStall = httpWatch.stop();
    EXPECT_TRUE(w.dialogs().boxes.empty()) << w.boxes().toStdString();
    w.dialogs().answers.push_back(Dialogs::Answer::Yes);
    ui.Bstart->click();
    struct Heard {
        const char* who;
        Pcm pcm;
        long long stallMs;
    } heard[] = {{"WMA over MMS", mmsh.finish(), mmshStall}, {"WMA over HTTP", http.finish(), httpStall}};
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.who);
        // Every stretch of new audio came within a player's one-second buffer.
        EXPECT_LT(h.stallMs, 1000);
        EXPECT_GT(h.pcm.seconds(), 12.0);
        station::expectListInOrder(station::pitchesHeard(h.pcm), serverPitches, 4);
        station::expectNoGaps(h.pcm.sliceSeconds(0.5, h.pcm.seconds() - 1.0));
    }
}
