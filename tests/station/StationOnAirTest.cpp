// Both broadcasts at once in one program: the cast plays play list 2 to an
// Icecast, then the server broadcast starts on play list 1 (pausing the cast
// for its start and resuming it), and two WMA players and an Icecast
// listener each hear their own list, in order, without gaps. Then the cast's
// LAME is killed: the cast comes back by itself while the WMA players hear on
// without a gap, 20 s in all.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "IcecastServer.h"
#include "StationFixture.h"
#include "ui/TextFile.h"
#include "cast_broadcast/CastBroadcast.h"
#include "ui/TrackListBox.h"
#include "server_broadcast/ServerBroadcast.h"

using namespace fixtures;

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
    ui.Eport->setText(QString::number(port));
    ui.CBrates->setCurrentText(QStringLiteral("128000"));
    ui.ChBrepeat->setChecked(true);
    w.form().playList1()->appendEntries(serverFiles);
    ui.ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui.ed_Password->setText(QString::fromStdString(ice.password()));
    ui.chk_repeat->setChecked(true);
    w.form().playList2()->appendEntries(castFiles);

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
