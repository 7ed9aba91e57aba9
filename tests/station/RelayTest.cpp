// Past one machine: the cast goes to one Icecast, a second Icecast relays
// that mount, and a listener of the relay hears the list in order with its
// titles (the configuration docs/scaling.md gives).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "IcecastServer.h"
#include "StationFixture.h"
#include "cast_broadcast/CastBroadcast.h"
#include "ui/TrackListBox.h"

using namespace fixtures;

TEST(Relay, ARelayOfTheCastsIcecastCarriesTheListAndItsTitles)
{
    TempDir tones;
    const std::vector<double> pitches{440.0, 660.0, 990.0, 550.0};
    const QStringList files = station::makeTones(tones, "relay", pitches, 2.5);
    enginetest::IcecastServer master;

    station::Window w;
    Ui::TForm1& ui = w.ui();
    ui.ed_server->setText(QString::fromStdString(master.address() + "/live"));
    ui.ed_Password->setText(QString::fromStdString(master.password()));
    w.form().playList2()->appendEntries(files);
    ui.btn_start->click();
    ASSERT_TRUE(w.form().castBroadcast().isRunning()) << w.boxes().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return master.hasSource("/live"); }, 5000));

    enginetest::IcecastServer relay("hackme", 5, enginetest::IcecastRelay{master.port(), "/live", "/live"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.hasSource("/live"); }, 10000)) << relay.errorLog();
    TempDir rec;
    StreamRecorder listener(relay.url("/live"), rec.file("relay.raw"), "mp3");

    // The titles as the relay has them, while the list plays out.
    std::vector<std::string> titles;
    while (w.form().castBroadcast().isRunning()) {
        if (auto t = relay.title("/live"); t && !t->empty() && (titles.empty() || titles.back() != *t))
            titles.push_back(*t);
        QTest::qWait(100);
    }
    QTest::qWait(1500);  // what the relay still holds reaches the listener
    const Pcm heard = listener.finish();

    // The listener joined during the first track: from there on, in order.
    const std::vector<double> got = station::pitchesHeard(heard);
    station::expectListInOrder(got, pitches, 3);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(near(got.back(), pitches.back(), 0.02));
    station::expectNoGaps(heard.sliceSeconds(0.5, heard.seconds() - 1.0));

    std::string seen;
    for (const auto& t : titles) seen += t + " | ";
    ASSERT_GE(titles.size(), 3u) << seen;
    const std::vector<std::string> last3(titles.end() - 3, titles.end());
    EXPECT_EQ(last3, (std::vector<std::string>{"relay660", "relay990", "relay550"})) << seen;
}
