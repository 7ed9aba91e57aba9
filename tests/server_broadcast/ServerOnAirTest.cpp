// The server broadcast on the air: the whole window (offscreen) on the real
// engine broadcasts play list 1, loaded from an m3u through the ">>" button,
// to an FFmpeg player speaking MMS over HTTP, a GStreamer player speaking
// plain HTTP and an ffprobe that prints the script commands. Each player
// must hear the tones in order at their pitches, without gaps at the track
// changes and at the rate of real time; the logs must say who listened.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/MainWindow.h"
#include "ui/StatusBar.h"
#include "ui/TextFile.h"
#include "audio/Engine.h"
#include "ui/TrackListBox.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedDialogs.h"
#include "wma/WmaTestSupport.h"

using namespace fixtures;

namespace {

struct Track {
    const char* file;
    double hz;
    int rate;
    int channels;
};

// Least-squares slope of (seconds, bytes) points, in seconds of audio per
// second of wall clock.
double captureRate(const std::vector<std::pair<double, double>>& points)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, bytes] : points) {
        const double y = bytes / 176400.0;
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The pitches heard, in order, one per run of tone (silence left out).
std::vector<double> pitchesHeard(const Pcm& pcm)
{
    std::vector<double> out;
    for (const ToneRun& run : toneRuns(pcm, 0.05, 0.03, 0.01, 0.3))
        if (run.pitch > 0 && (out.empty() || !near(run.pitch, out.back(), 0.03))) out.push_back(run.pitch);
    return out;
}

}  // namespace

TEST(ServerOnAir, PlayersHearTheListInOrderInRealTime)
{
    TempDir tmp;
    const std::string prog = tmp.file("Orvane");
    const std::string music = tmp.file("music");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(prog)));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(music)));

    // Three tones of distinct pitch; one at 48000 Hz mono, one with a name
    // that is not ASCII.
    const Track tracks[] = {
        {"Morning.mp3", 440.0, 44100, 2},
        {"Dusk.mp3", 660.0, 48000, 1},
        {"Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu.ogg", 990.0, 44100, 2},
    };
    const double trackSeconds = 3.0;
    QByteArray m3u;
    for (const Track& t : tracks) {
        const ToneSpec params = tone(t.hz, trackSeconds, t.rate, t.channels);
        m3u += QByteArray::fromStdString(makeTone(music, t.file, params)) + "\r\n";
    }
    const std::string m3uPath = music + "/Evening.m3u";
    writeFile(m3uPath, m3u.toStdString());

    audio::Engine engine;
    ScriptedDialogs dialogs;
    TForm1 form(engine, dialogs, QString::fromStdString(prog));
    ASSERT_TRUE(form.FormCreate()) << dialogs.boxTexts().join(" / ").toStdString();
    Ui::TForm1& ui = form.ui();
    const int port = freePort();
    ui.Eport->setText(QString::number(port));
    ui.CBrates->setCurrentText(QStringLiteral("128000"));
    dialogs.files.push_back(QString::fromStdString(m3uPath));
    QTest::mouseClick(ui.Bopen, Qt::LeftButton);
    ASSERT_EQ(form.playList1()->count(), 3);
    ui.Etitle->setText(QStringLiteral("Test FM"));

    QTest::mouseClick(ui.Bstart, Qt::LeftButton);
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Stop")) << dialogs.boxTexts().join(" / ").toStdString();
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

    const std::string url = "127.0.0.1:" + std::to_string(port) + "/";
    Background captionProbe({"ffprobe", "-v", "error", "-select_streams", "d", "-show_packets", "-show_data", "-of",
                             "default=nw=1", "mmsh://" + url},
                            tmp.file("captions.txt"), tmp.file("captions.log"));
    StreamRecorder mmsh("mmsh://" + url, tmp.file("mmsh.raw"), "asf");
    const std::string gstRaw = tmp.file("gst.raw");
    Background gst({"gst-launch-1.0", "-q", "-e", "souphttpsrc", "location=http://" + url, "!", "asfdemux", "!",
                    "avdec_wmav2", "!", "audioconvert", "!", "audioresample", "!",
                    "audio/x-raw,format=S16LE,rate=44100,channels=2", "!", "filesink", "location=" + gstRaw,
                    "buffer-mode=unbuffered"},
                   {}, tmp.file("gst.log"));
    auto fileBytes = [](const std::string& path) { return double(QFileInfo(QString::fromStdString(path)).size()); };

    // Run the window's loop until the list has played through; note how the
    // recordings grow and what PlayedSongs.txt holds.
    std::vector<std::pair<double, double>> mmshGrowth, gstGrowth;
    QStringList playedSongs;
    const QString playedSongsFile = QString::fromStdString(prog) + "/PlayedSongs.txt";
    bool typed = false;
    while (ui.Bstart->text() == QStringLiteral("Stop") && elapsed() < 40) {
        QTest::qWait(100);
        // During the first track the operator types a new Title, key by key.
        if (!typed && elapsed() > 0.8) {
            typed = true;
            ui.Ecaption->selectAll();
            for (char key : std::string("Night")) {
                QTest::keyClick(ui.Ecaption, key);
                QTest::qWait(60);
            }
            // Enter sends it at once: on a busy machine the pause after the
            // last key could outlast the track, whose own title then takes
            // its place (the pause itself is the window tests').
            QTest::keyClick(ui.Ecaption, Qt::Key_Return);
        }
        const double t = elapsed();
        mmshGrowth.emplace_back(t, double(mmsh.bytes()));
        gstGrowth.emplace_back(t, fileBytes(gstRaw));
        if (auto lines = readTextLines(playedSongsFile); lines && lines->size() >= playedSongs.size())
            playedSongs = *lines;
    }
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Start")) << "the list did not end";
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
    EXPECT_FALSE(QFile::exists(playedSongsFile));
    EXPECT_EQ(playedSongs, (QStringList{QString::fromUtf8("Test FM - Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu"),
                                        "Test FM - Dusk", "Test FM - Morning"}));

    // Players end with the stream.
    EXPECT_TRUE(gst.wait(8000).has_value()) << readFile(tmp.file("gst.log"));
    EXPECT_TRUE(captionProbe.wait(8000).has_value());
    const Pcm fromMmsh = mmsh.finish();
    const Pcm fromHttp = pcmFromBytes(readFile(gstRaw).data(), readFile(gstRaw).size());

    const std::vector<double> wanted{440.0, 660.0, 990.0};
    struct Heard {
        const char* who;
        const Pcm& pcm;
        const std::vector<std::pair<double, double>>& growth;
    };
    for (const Heard& h : {Heard{"ffmpeg over mmsh", fromMmsh, mmshGrowth}, Heard{"gstreamer over http", fromHttp, gstGrowth}}) {
        SCOPED_TRACE(h.who);
        // Joined at the start, so everything is there: 9 s of tones.
        EXPECT_GT(h.pcm.seconds(), 3 * trackSeconds - 1.0);
        const std::vector<double> pitches = pitchesHeard(h.pcm);
        ASSERT_EQ(pitches.size(), wanted.size());
        for (size_t i = 0; i < wanted.size(); ++i) EXPECT_TRUE(near(pitches[i], wanted[i], 0.02)) << pitches[i];
        // No gap at the track changes (the codec's edges at the very start
        // and end left out).
        const Pcm body = h.pcm.sliceSeconds(0.5, h.pcm.seconds() - 1.0);
        for (const Gap& g : findGaps(body, 0.01, 0.1, true))
            ADD_FAILURE() << "gap of " << g.length << " s at " << g.start + 0.5 << " s";
        // After the connect burst the audio arrives at the rate it plays:
        // the recording grows by a second per second.
        std::vector<std::pair<double, double>> steady;
        for (const auto& p : h.growth)
            if (p.first > 3.0 && p.first < 3 * trackSeconds - 1.0 && p.second > 0) steady.push_back(p);
        ASSERT_GT(steady.size(), 30u);
        EXPECT_NEAR(captureRate(steady), 1.0, 0.02);
    }

    // Each track's title went out as a script command.
    const auto payloads = wmatest::dataPayloads(readFile(tmp.file("captions.txt")));
    // The typed one too, once, and no partial of it.
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), wmatest::scriptCommand("CAPTION", "Test FM - Night")),
              payloads.end());
    for (const char* partial : {"Test FM - N", "Test FM - Ni", "Test FM - Nig", "Test FM - Nigh"})
        EXPECT_EQ(std::find(payloads.begin(), payloads.end(), wmatest::scriptCommand("CAPTION", partial)),
                  payloads.end())
            << partial;
    for (const char* title : {"Test FM - Morning", "Test FM - Dusk",
                              "Test FM - Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu"}) {
        const std::string command = wmatest::scriptCommand("CAPTION", title);
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), command), payloads.end())
            << title << " not among " << payloads.size() << " script packets";
    }

    // Clients.txt: every client that connected has its disconnect line with
    // a length (the players and the probe).
    const QStringList log = readTextLines(QString::fromStdString(prog) + "/Clients.txt").value_or(QStringList());
    const QStringList connects = log.filter(QStringLiteral("  Connected."));
    const QStringList disconnects = log.filter(QStringLiteral("  Disconnected. Connection Length = "));
    EXPECT_GE(connects.size(), 3) << log.join('\n').toStdString();
    EXPECT_EQ(connects.size(), disconnects.size()) << log.join('\n').toStdString();
    for (const QString& line : connects) {
        const QString address = line.mid(26, line.indexOf(u' ', 27) - 26);
        EXPECT_EQ(disconnects.filter(QStringLiteral("IP=") + address + QStringLiteral("  ")).size(), 1)
            << address.toStdString();
    }

    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form.FormClose(action);
}

// Entries that cannot be played (a text file named .mp3, an empty .mp3, a
// text .ogg, a file gone since the list was made) between two good tracks:
// three players hear the two tones one after the other with no gap, no box
// holds the feed, and the log names each skipped file and why.
TEST(ServerOnAir, UnplayableEntriesAreSkippedWithoutAGap)
{
    TempDir tmp;
    const std::string prog = tmp.file("Orvane");
    const std::string music = tmp.file("music");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(prog)));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(music)));

    const double trackSeconds = 3.0;
    const std::string good1 = makeTone(music, "Good one.mp3", tone(440.0, trackSeconds));
    const std::string good2 = makeTone(music, "Good two.ogg", tone(660.0, trackSeconds));
    const std::vector<std::string> bad{makeBroken(music, "garbage.mp3", Broken::Text),
                                       makeBroken(music, "empty.mp3", Broken::Empty),
                                       makeBroken(music, "notes.ogg", Broken::Text), music + "/gone.mp3"};
    writeFile(music + "/gone.mp3", "x");
    std::string m3u = good1 + "\r\n";
    for (const std::string& b : bad) m3u += b + "\r\n";
    m3u += good2 + "\r\n";
    const std::string m3uPath = music + "/Day.m3u";
    writeFile(m3uPath, m3u);

    audio::Engine engine;
    ScriptedDialogs dialogs;
    TForm1 form(engine, dialogs, QString::fromStdString(prog));
    ASSERT_TRUE(form.FormCreate()) << dialogs.boxTexts().join(" / ").toStdString();
    Ui::TForm1& ui = form.ui();
    const int port = freePort();
    ui.Eport->setText(QString::number(port));
    ui.CBrates->setCurrentText(QStringLiteral("128000"));
    dialogs.files.push_back(QString::fromStdString(m3uPath));
    QTest::mouseClick(ui.Bopen, Qt::LeftButton);
    ASSERT_EQ(form.playList1()->count(), 6);
    QFile::remove(QString::fromStdString(music + "/gone.mp3"));

    QTest::mouseClick(ui.Bstart, Qt::LeftButton);
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Stop")) << dialogs.boxTexts().join(" / ").toStdString();
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

    const std::string url = "127.0.0.1:" + std::to_string(port) + "/";
    StreamRecorder mmsh("mmsh://" + url, tmp.file("mmsh.raw"), "asf");
    StreamRecorder mmsh2("mmsh://" + url, tmp.file("mmsh2.raw"), "asf");
    const std::string gstRaw = tmp.file("gst.raw");
    Background gst({"gst-launch-1.0", "-q", "-e", "souphttpsrc", "location=http://" + url, "!", "asfdemux", "!",
                    "avdec_wmav2", "!", "audioconvert", "!", "audioresample", "!",
                    "audio/x-raw,format=S16LE,rate=44100,channels=2", "!", "filesink", "location=" + gstRaw,
                    "buffer-mode=unbuffered"},
                   {}, tmp.file("gst.log"));

    QString skipShown;
    while (ui.Bstart->text() == QStringLiteral("Stop") && elapsed() < 30) {
        QTest::qWait(100);
        if (ui.StBar->panelText(2).contains(QStringLiteral("skipped"))) skipShown = ui.StBar->panelText(2);
        // No box while on air: the feed never waits for one.
        ASSERT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();
    }
    ASSERT_EQ(ui.Bstart->text(), QStringLiteral("Start")) << "the list did not end";
    EXPECT_EQ(skipShown, QStringLiteral("Server skipped gone.mp3"));

    EXPECT_TRUE(gst.wait(8000).has_value()) << readFile(tmp.file("gst.log"));
    const Pcm fromHttp = pcmFromBytes(readFile(gstRaw).data(), readFile(gstRaw).size());
    struct Heard {
        const char* who;
        Pcm pcm;
    };
    const Heard heard[] = {{"ffmpeg over mmsh", mmsh.finish()},
                           {"second ffmpeg over mmsh", mmsh2.finish()},
                           {"gstreamer over http", fromHttp}};
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.who);
        EXPECT_GT(h.pcm.seconds(), 2 * trackSeconds - 1.0);
        const std::vector<double> pitches = pitchesHeard(h.pcm);
        ASSERT_EQ(pitches.size(), 2u);
        EXPECT_TRUE(near(pitches[0], 440.0, 0.02)) << pitches[0];
        EXPECT_TRUE(near(pitches[1], 660.0, 0.02)) << pitches[1];
        const Pcm body = h.pcm.sliceSeconds(0.5, h.pcm.seconds() - 1.0);
        double longest = 0;
        for (const Gap& g : findGaps(body, 0.01, 0.005, true)) longest = std::max(longest, g.length);
        std::printf("[ figure ] %s: longest silence between the good tracks %.3f s\n", h.who, longest);
        EXPECT_LT(longest, 0.1) << "a gap at the skip";
    }

    // The log (Clients.txt after the stop) names each skipped file and why.
    const QStringList log = readTextLines(QString::fromStdString(prog) + "/Clients.txt").value_or(QStringList());
    const QStringList skips = log.filter(QStringLiteral("   Skipped "));
    ASSERT_EQ(skips.size(), 4) << log.join('\n').toStdString();
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_TRUE(skips[int(i)].contains(QString::fromStdString(bad[i]) + QStringLiteral(": "))) << skips[int(i)].toStdString();
    EXPECT_TRUE(skips[0].endsWith(QStringLiteral("not a file format that can be played (error 41)")));
    EXPECT_TRUE(skips[3].endsWith(QStringLiteral("the file cannot be opened (error 2)")));

    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form.FormClose(action);
}
