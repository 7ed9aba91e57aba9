// Even loudness and titles from tags on the air: the whole window (offscreen)
// on the real engine, three tracks made at -30, -20 and -10 LUFS, cast
// through LAME to a real Icecast 2 and served as WMA to an FFmpeg player.
// What the listener recorded is measured per track with FFmpeg's ebur128
// filter; titles are read where listeners see them (Icecast's statistics,
// the WMA stream's script commands). With the switches off the same list
// keeps the levels it was made at and the file names as titles.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>

#include "IcecastServer.h"
#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "cast_broadcast/CastBroadcast.h"
#include "server_broadcast/ServerBroadcast.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedDialogs.h"
#include "track_info/TrackInfo.h"
#include "ui/TrackListBox.h"
#include "wma/WmaTestSupport.h"

using namespace fixtures;

namespace {

struct Track {
    const char* file;
    double hz;
    double lufs;
    const char* artist;  // nullptr: no tags
    const char* title;
};

const Track kTracks[] = {
    {"a.mp3", 440.0, -30.0, "Ástor Piazzolla", "Libertango"},
    {"b.mp3", 660.0, -20.0, nullptr, nullptr},
    {"c.ogg", 990.0, -10.0, "Мумий Тролль", "Владивосток 2000"},
};
constexpr double kTrackSeconds = 4.0;
constexpr double kTarget = -16.0;

// The tracks as the station's files: tones of distinct pitch (so that a
// recording can be cut into its tracks) at the given loudness.
QStringList makeTracks(const std::string& dir)
{
    QStringList files;
    for (const Track& t : kTracks) {
        std::vector<std::string> tags;
        if (t.artist) tags = {"-metadata", std::string("artist=") + t.artist, "-metadata", std::string("title=") + t.title};
        files << QString::fromStdString(makeAtLoudness(dir, t.file, "sine=f=" + std::to_string(int(t.hz)), t.lufs,
                                                       kTrackSeconds, tags));
    }
    return files;
}

std::string titleOf(const Track& t)
{
    if (!t.artist) return std::string(t.file).substr(0, 1);
    return std::string(t.artist) + " - " + t.title;
}

// Each track's loudness in a recording: the run of its pitch, less half a
// second at either end (the codec's edges, the change of track).
std::vector<Loudness> perTrack(const Pcm& heard)
{
    std::vector<Loudness> out;
    const auto runs = toneRuns(heard, 0.05, 0.03, 0.003, 0.5);
    for (const Track& t : kTracks) {
        auto run = std::find_if(runs.begin(), runs.end(), [&](const ToneRun& r) { return near(r.pitch, t.hz, 0.02); });
        if (run == runs.end() || run->length < 2.0) {
            ADD_FAILURE() << t.hz << " Hz not heard for 2 s; " << runs.size() << " runs in " << heard.seconds() << " s";
            out.push_back({NAN, NAN});
            continue;
        }
        out.push_back(ebur128(heard.sliceSeconds(run->start + 0.5, run->length - 1.0)));
    }
    return out;
}

void expectLevels(const Pcm& heard, bool even)
{
    const std::vector<Loudness> levels = perTrack(heard);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(kTracks[i].file);
        const double want = even ? kTarget : kTracks[i].lufs;
        EXPECT_NEAR(levels[i].integrated, want, 1.0);
        if (even) {
            EXPECT_LE(levels[i].truePeak, -1.0);
        }
        std::printf("[ measured ] %s %s: %.2f LUFS, %.2f dBTP\n", even ? "even" : "as made", kTracks[i].file,
                    levels[i].integrated, levels[i].truePeak);
    }
    // Nowhere over the ceiling, track changes included.
    if (even) {
        EXPECT_LE(ebur128(heard).truePeak, -1.0);
    }
}

class LoudnessOnAir : public ::testing::Test {
protected:
    TempDir music;
    QTemporaryDir progDir;
    audio::Engine engine;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;
    QStringList files;

    void SetUp() override
    {
        files = makeTracks(music.path());
        // A program folder whose local server only runs: the cast goes to
        // the test's own Icecast.
        const QString prog = progDir.path();
        QDir().mkpath(prog + "/SHOUTcast");
        QFile::copy(FAKE_SC_SERV, prog + "/SHOUTcast/sc_serv");
        QFile::setPermissions(prog + "/SHOUTcast/sc_serv", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        form = std::make_unique<TForm1>(engine, dialogs, prog);
        ASSERT_TRUE(form->FormCreate()) << dialogs.boxTexts().join(" / ").toStdString();
    }
    void TearDown() override
    {
        if (form) {
            if (form->castBroadcast().isRunning()) form->castBroadcast().StopCastBroadcast(true);
            if (form->serverBroadcast().isRunning()) form->serverBroadcast().StopServerBroadcast();
            TForm1::CloseAction action = TForm1::CloseAction::Free;
            form->FormClose(action);
        }
    }
    Ui::TForm1& ui() { return form->ui(); }

    // Both switches as given. On, the list is measured first, as it is once
    // a station has played it (the cache in the program home): a track
    // measured only when its turn comes plays at unity that once.
    void setSwitches(bool on)
    {
        if (form->chk_EvenLoudness->isChecked() != on) form->chk_EvenLoudness->click();
        if (form->chk_TagTitles->isChecked() != on) form->chk_TagTitles->click();
        if (!on) return;
        form->trackInfo()->lookAhead(files);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->trackInfo()->idle(); }, 20000));
        for (const QString& f : files) ASSERT_TRUE(form->trackInfo()->loudnessOf(f)) << f.toStdString();
    }
};

}  // namespace

TEST_F(LoudnessOnAir, CastToIcecast)
{
    enginetest::IcecastServer ice;
    ui().ed_server->setText(QString::fromStdString(ice.address() + "/live"));
    ui().ed_Password->setText(QString::fromStdString(ice.password()));
    ui().chk_AutoReconnect->setChecked(false);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "switches on" : "switches off");
        setSwitches(on);
        form->playList2()->clearEntries();
        form->playList2()->appendEntries(files);
        form->playList2()->Current = 0;
        ui().btn_start->click();
        ASSERT_TRUE(form->castBroadcast().isRunning()) << dialogs.boxTexts().join(" / ").toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ice.hasSource("/live"); }, 5000));
        TempDir d;
        StreamRecorder listener(ice.url("/live"), d.file("heard.raw"), "mp3");
        std::vector<std::string> titles;
        const long long t0 = nowMs();
        while (form->castBroadcast().isRunning() && nowMs() - t0 < 30000) {
            if (auto t = ice.title("/live"); t && (titles.empty() || titles.back() != *t)) titles.push_back(*t);
            QTest::qWait(40);
        }
        ASSERT_FALSE(form->castBroadcast().isRunning()) << "the list did not end";
        std::vector<std::string> want;
        for (const Track& t : kTracks) want.push_back(on ? titleOf(t) : std::string(t.file).substr(0, 1));
        EXPECT_EQ(titles, want);
        expectLevels(listener.finish(), on);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ice.hasSource("/live"); }, 5000));
    }
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
}

TEST_F(LoudnessOnAir, ServedAsWma)
{
    ui().CBrates->setCurrentText(QStringLiteral("128000"));
    ui().Etitle->setText(QStringLiteral("Test FM"));
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "switches on" : "switches off");
        setSwitches(on);
        const int port = freePort();
        ui().Eport->setText(QString::number(port));
        form->playList1()->clearEntries();
        form->playList1()->appendEntries(files);
        form->playList1()->Current = 0;
        QTest::mouseClick(ui().Bstart, Qt::LeftButton);
        ASSERT_TRUE(form->serverBroadcast().isRunning()) << dialogs.boxTexts().join(" / ").toStdString();
        TempDir d;
        const std::string url = "127.0.0.1:" + std::to_string(port) + "/";
        Background captions({"ffprobe", "-v", "error", "-select_streams", "d", "-show_packets", "-show_data", "-of",
                             "default=nw=1", "mmsh://" + url},
                            d.file("captions.txt"), d.file("captions.log"));
        StreamRecorder listener("mmsh://" + url, d.file("heard.raw"), "asf");
        const long long t0 = nowMs();
        while (form->serverBroadcast().isRunning() && nowMs() - t0 < 30000) QTest::qWait(100);
        ASSERT_FALSE(form->serverBroadcast().isRunning()) << "the list did not end";
        EXPECT_TRUE(captions.wait(8000).has_value());
        const auto payloads = wmatest::dataPayloads(readFile(d.file("captions.txt")));
        for (const Track& t : kTracks) {
            const std::string title = "Test FM - " + (on ? titleOf(t) : std::string(t.file).substr(0, 1));
            EXPECT_NE(std::find(payloads.begin(), payloads.end(), wmatest::scriptCommand("CAPTION", title)),
                      payloads.end())
                << title << " not among " << payloads.size() << " script packets";
        }
        expectLevels(listener.finish(), on);
    }
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
}
