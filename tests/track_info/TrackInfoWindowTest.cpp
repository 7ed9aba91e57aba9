// The switches in the window and the server broadcast's use of the service,
// with a scripted library: off by default and in sight on every tab without
// covering anything; on, a track that starts unmeasured plays at unity while
// the next entries are measured ahead, measured tracks get their gain before
// any sample is read, and titles come from the tags, the file name standing
// in for a file without them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <sstream>

#include "app/MainWindow.h"
#include "server_broadcast/ServerBroadcast.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"
#include "track_info/TrackInfo.h"
#include "ui/TrackListBox.h"

using audio::DWORD;

namespace {

class TrackWindow : public ::testing::Test {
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
        form->serverBroadcast().setClock([this] { return now; });
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->ui().CBrates->setCurrentText(QStringLiteral("128000"));
        form->ui().Eport->setText(QStringLiteral("8080"));
    }
    void TearDown() override
    {
        if (form && form->serverBroadcast().isRunning()) form->serverBroadcast().StopServerBroadcast();
    }
    void tick()
    {
        now += 100;
        form->serverBroadcast().Timer1Timer(nullptr);
    }
    // The gains set so far, by stream handle.
    std::map<DWORD, float> gains() const
    {
        std::map<DWORD, float> out;
        for (const auto& c : audio.calls)
            if (c.rfind("setStreamGain ", 0) == 0) {
                std::istringstream in(c.substr(14));
                DWORD h = 0;
                float g = 0;
                in >> h >> g;
                out[h] = g;
            }
        return out;
    }
    // The stream open on a file (0 for none).
    DWORD streamOf(const std::string& path) const
    {
        for (const auto& [h, s] : audio.openStreams)
            if (s.path == path) return h;
        return 0;
    }
    bool idle() { return QTest::qWaitFor([&] { return form->trackInfo()->idle(); }, 5000); }
};

double db(float gain) { return 20.0 * std::log10(double(gain)); }

}  // namespace

TEST_F(TrackWindow, SwitchesAreOffInSightOnEveryTabAndCoverNothing)
{
    QCheckBox* boxes[] = {form->chk_EvenLoudness, form->chk_TagTitles};
    QTabWidget* tabs = form->ui().TC1;
    for (QCheckBox* box : boxes) {
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isChecked());
        // The whole caption fits.
        EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
    }
    EXPECT_FALSE(form->trackInfo()->evenLoudness());
    EXPECT_FALSE(form->trackInfo()->tagTitles());
    const QRect lastTab = tabs->tabBar()->tabRect(tabs->count() - 1);
    const int tabsRight = tabs->tabBar()->mapTo(form.get(), lastTab.topRight()).x();
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        tabs->setCurrentIndex(i);
        QWidget* page = tabs->widget(i);
        const int pageTop = page->mapTo(form.get(), QPoint(0, 0)).y();
        for (QCheckBox* box : boxes) {
            EXPECT_TRUE(box->isVisible());
            const QRect r(box->mapTo(form.get(), QPoint(0, 0)), box->size());
            EXPECT_GT(r.left(), tabsRight) << "over the tabs";
            EXPECT_LE(r.bottom(), pageTop) << "over the page";
            EXPECT_TRUE(form->rect().contains(r));
        }
    }
}

TEST_F(TrackWindow, ServerEvensMeasuredTracksAndTitlesThemFromTags)
{
    fixtures::TempDir music;
    auto tagged = [&](const char* name, const char* artist, const char* title) {
        fixtures::ToneSpec t = fixtures::tone(440, 0.2);
        t.extraArgs = {"-metadata", std::string("artist=") + artist, "-metadata", std::string("title=") + title};
        return fixtures::makeTone(music.path(), name, t);
    };
    fixtures::ToneSpec plain = fixtures::tone(440, 0.2);
    plain.extraArgs = {"-write_id3v2", "0"};
    const std::string a = tagged("a.mp3", "Björk", "Jóga");
    const std::string b = fixtures::makeTone(music.path(), "b.mp3", plain);
    const std::string c = tagged("c.mp3", "Sigur Rós", "Hoppípolla");
    audio.setLoudness(a, audio::TrackLoudness{-30, -20, 1});
    audio.setLoudness(b, audio::TrackLoudness{-10, -3, 1});
    audio.setLoudness(c, audio::TrackLoudness{-20, -10, 1});
    for (const std::string& f : {a, b, c}) audio.streams[f] = 176400;
    form->playList1()->appendEntries({QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(c)});
    form->playList1()->Current = 0;
    form->chk_EvenLoudness->click();
    form->chk_TagTitles->click();
    QLineEdit* caption = form->ui().Ecaption;

    QTest::mouseClick(form->ui().Bstart, Qt::LeftButton);
    tick();
    // a: not measured yet, so unity; the next entries are measured ahead,
    // and a itself for next time.
    ASSERT_NE(streamOf(a), 0u);
    EXPECT_EQ(gains().count(streamOf(a)), 0u);
    EXPECT_EQ(caption->text(), QString::fromUtf8("Björk - Jóga"));
    ASSERT_TRUE(idle());
    auto measured = audio.measured();
    std::sort(measured.begin(), measured.end());
    EXPECT_EQ(measured, (std::vector<std::string>{a, b, c}));

    for (int i = 0; i < 100 && !streamOf(b); ++i) tick();
    ASSERT_NE(streamOf(b), 0u);
    ASSERT_EQ(gains().count(streamOf(b)), 1u);
    EXPECT_NEAR(db(gains()[streamOf(b)]), -6.0, 0.01);
    EXPECT_EQ(caption->text(), QStringLiteral("b"));  // no tags: its name

    for (int i = 0; i < 100 && !streamOf(c); ++i) tick();
    ASSERT_NE(streamOf(c), 0u);
    EXPECT_NEAR(db(gains()[streamOf(c)]), 4.0, 0.01);
    EXPECT_EQ(caption->text(), QString::fromUtf8("Sigur Rós - Hoppípolla"));
    // The operator may still type over the title.
    caption->setText(QStringLiteral("Live from the studio"));
    EXPECT_EQ(form->serverBroadcast().broadcastTitle(), QStringLiteral("Live from the studio"));

    // Played again: a is known now.
    for (int i = 0; i < 100 && form->serverBroadcast().isRunning(); ++i) tick();
    form->playList1()->Current = 0;
    QTest::mouseClick(form->ui().Bstart, Qt::LeftButton);
    tick();
    ASSERT_NE(streamOf(a), 0u);
    EXPECT_NEAR(db(gains()[streamOf(a)]), 14.0, 0.01);
    EXPECT_EQ(audio.measured().size(), 3u) << "measured twice";

    // Off: as described, whatever is known.
    form->serverBroadcast().StopServerBroadcast();
    form->chk_EvenLoudness->click();
    form->chk_TagTitles->click();
    audio.calls.clear();
    form->playList1()->Current = 0;
    QTest::mouseClick(form->ui().Bstart, Qt::LeftButton);
    tick();
    EXPECT_TRUE(gains().empty());
    EXPECT_EQ(caption->text(), QStringLiteral("a"));
}
