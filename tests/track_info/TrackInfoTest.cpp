// The track-info service: the gain rule, the cache file (any file name
// survives it, damage is skipped, a changed file is a miss), and the worker:
// nothing waits for it, it measures what is asked ahead and a track that
// started unmeasured, it is never asked twice for the same file, and its
// results outlive the program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <QFile>

#include <cmath>
#include <limits>

#include "audio/Engine.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedAudio.h"
#include "track_info/LoudnessCache.h"
#include "track_info/TrackInfo.h"
#include "util/FileNames.h"

using namespace fixtures;
using audio::TrackLoudness;

namespace {

// Used for the negative infinity that stands for digital silence, or for no peak figure, both in
// the gain cases and in the cache round trip.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds names with fileNameFromBytes rather than fromUtf8, so the byte paths below reach
// TrackInfo and the cache through that conversion.
QString q(const std::string& s) { return fileNameFromBytes(QByteArray::fromStdString(s)); }

// Amplitude gain to decibels, 20·log10(gain): gain 1.0 gives 0 dB, and about 5.012 gives +14 dB.
double db(float gain) { return 20.0 * std::log10(double(gain)); }

// A false result means the worker was still busy when the wait ended; callers assert on it.
bool waitIdle(TrackInfo& info) { return waitUntil([&] { return info.idle(); }, 10000, 5); }

// Gives a file another modification time (its size unchanged).
void touchLater(const std::string& path, int seconds)
{
    struct stat st {};
    // The current times are read first so that the access time is kept and only the modification
    // time moves.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Rewriting nothing keeps the size, so a later miss can only come from the new modification
    // time. A failed ASSERT here returns from this helper alone.
    utimbuf t{st.st_atime, st.st_mtime + seconds};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

}  // namespace

// The table follows gain = min(target − lufs, −1 − peak). For −30 LUFS at −12 dBTP: 14 toward the
// target, but only 11 below the −1 ceiling, so the result is 11. For −20 at +0.5: min(4, −1.5) =
// −1.5. A loudness of −inf gives 0 rather than an infinite boost. A peak of −inf leaves the
// ceiling term infinite, so −25 gives 9. The third TrackLoudness field is the length in seconds.
TEST(TrackGain, TowardTheTargetCutByTheTruePeakCeiling)
{
    struct Case {
        double lufs, peak, target, wantDb;
    } cases[] = {
        {-30, -20, -16, 14},       // room under the ceiling: the whole way
        {-30, -12, -16, 11},       // +14 would peak at +2 dBTP: cut to -1
        {-10, -3, -16, -6},        // loud: turned down
        {-20, 0.5, -16, -1.5},     // quiet but already over the ceiling: brought under it
        {-16, -5, -16, 0},
        {-23, -10, -23, 0},
        {-30, -20, -14, 16},       // another target
        {-30, -10, -14, 9},        // another target, cut by the peak
        {-kInf, -kInf, -16, 0},    // digital silence
        {-kInf, -40, -16, 0},      // under the gate
        {-25, -kInf, -16, 9},      // no peak figure: the loudness alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lufs << " LUFS, " << c.peak << " dBTP, target " << c.target);
        // A 1e-9 tolerance: the rule must be exact arithmetic, with no rounding.
        EXPECT_NEAR(TrackInfo::gainDb(TrackLoudness{c.lufs, c.peak, 10}, c.target), c.wantDb, 1e-9);
    }
}

// Accepted: −40 to −5 inclusive, surrounding spaces, and a LUFS suffix in either case. Rejected:
// values past either end, positive numbers, exponents, nan, a decimal comma, and any other unit.
TEST(TrackGain, TargetAsTheOperatorWritesIt)
{
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"-16", -16.0}, {"-14.5", -14.5}, {" -23 LUFS ", -23.0}, {"-23lufs", -23.0}, {"-40", -40.0}, {"-5", -5.0},
        {"-41", std::nullopt}, {"-4.9", std::nullopt}, {"0", std::nullopt}, {"16", std::nullopt},
        {"", std::nullopt}, {"loud", std::nullopt}, {"-16 dB", std::nullopt}, {"-1e1", std::nullopt},
        {"nan", std::nullopt}, {"-16,5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TrackInfo::parseTarget(QString::fromUtf8(c.text)), c.value);
    }
}

TEST(LoudnessCacheFile, EveryFileNameAndValueComesBack)
{
    TempDir dir;
    const QString file = q(dir.file("LoudnessCache.txt"));
    LoudnessCache cache;
    struct Entry {
        QByteArray path;
        TrackLoudness loudness;
    } entries[] = {
        {"/music/plain.mp3", {-14.25, -0.75, 187.5}},
        {"/music/with space\tand tab.ogg", {-30, -20.5, 3}},
        {"/music/new\nline %41 100%.flac", {-kInf, -kInf, 12}},
        {"/music/Mot\xf6rhead latin-1.mp3", {-9.5, 1.25, 200}},  // not UTF-8: bytes as they are
        {"/music/\xe6\x97\xa5\xe6\x9c\xac.wv", {-18, -3, 60}},
    };
    qint64 n = 0;
    // The comma operator advances n with each entry, so every entry gets its own pair of key
    // numbers.
    for (const Entry& e : entries) cache.insert(FileKey{e.path, 1000 + n, 1700000000123456789LL + n}, e.loudness), ++n;
    ASSERT_TRUE(cache.save(file));

    LoudnessCache back;
    ASSERT_TRUE(back.load(file));
    EXPECT_EQ(back.size(), int(std::size(entries)));
    n = 0;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.path.toStdString());
        const auto got = back.find(FileKey{e.path, 1000 + n, 1700000000123456789LL + n});
        ASSERT_TRUE(got);
        // Exact equality: the text form must bring every double back unchanged, −inf included.
        EXPECT_EQ(got->integratedLufs, e.loudness.integratedLufs);
        EXPECT_EQ(got->truePeakDbtp, e.loudness.truePeakDbtp);
        EXPECT_EQ(got->seconds, e.loudness.seconds);
        // Another state of the same file is a miss.
        EXPECT_FALSE(back.find(FileKey{e.path, 1001 + n, 1700000000123456789LL + n}));
        // 1700000000123456789 is beyond the 2^53 that a double holds exactly, so the key must be
        // kept as an integer for …789 and …790 to differ.
        EXPECT_FALSE(back.find(FileKey{e.path, 1000 + n, 1700000000123456790LL + n}));
        ++n;
    }
    // One entry per line: names with line breaks cannot split one.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // One line more than the entries, for the header the loader requires. The name with a line
    // break must therefore be written without a raw newline.
    EXPECT_EQ(f.readAll().count('\n'), qsizetype(std::size(entries) + 1));
}

TEST(LoudnessCacheFile, DamageIsSkippedLineByLine)
{
    TempDir dir;
    // The fields, tab-separated: loudness, peak, seconds, the two key numbers (5 and 7, matched at
    // find below), then the path.
    const std::string good = "-20.00\t-3.00\t10.00\t5\t7\t/a.mp3\n";
    struct Case {
        const char* what;
        std::string text;
        int entries;
    } cases[] = {
        {"good", "# Orvane loudness cache 1\n" + good, 1},
        {"no final line break", "# Orvane loudness cache 1\n" + good.substr(0, good.size() - 1), 1},
        {"another header", "# Orvane loudness cache 2\n" + good, 0},
        {"no header", good + good, 0},
        {"binary", std::string("\0\xff\x01\n", 4) + good, 0},
        {"fields missing, extra, not numbers, nan, negative size, empty path",
         "# Orvane loudness cache 1\n-20\t-3\t10\t5\t/x.mp3\n-20\t-3\t10\t5\t7\t/y.mp3\tmore\n"
         "loud\t-3\t10\t5\t7\t/z.mp3\nnan\t-3\t10\t5\t7\t/n.mp3\n-20\t-3\t10\t-5\t7\t/s.mp3\n"
         "-20\t-3\t10\t5\t7\t\n\n" + good,
         1},
        {"an overlong line", "# Orvane loudness cache 1\n-20\t-3\t10\t5\t7\t/" + std::string(40000, 'x') + "\n" + good,
         1},
    };
    // Loading reports success even when every line is rejected; damage only lowers the count. A
    // wrong or missing header drops the whole file, while bad lines, including one of 40000
    // characters, are skipped and the good line after them is kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeFile(dir.file("cache.txt"), c.text);
        LoudnessCache cache;
        EXPECT_TRUE(cache.load(q(path)));
        EXPECT_EQ(cache.size(), c.entries);
        // The one survivor must be the good line itself.
        if (c.entries) {
            EXPECT_TRUE(cache.find(FileKey{"/a.mp3", 5, 7}));
        }
    }
    LoudnessCache none;
    // A missing file loads as an empty cache and still counts as success.
    EXPECT_TRUE(none.load(q(dir.file("missing.txt"))));
    EXPECT_EQ(none.size(), 0);
}

// The find on /t/0 marks it as used, so the five inserts past kMaxEntries evict /t/1 to /t/5, the
// least recently used, and keep /t/0 and /t/6.
TEST(LoudnessCacheFile, KeepsTheMostRecentlyUsed)
{
    LoudnessCache cache;
    const int extra = 5;
    for (int i = 0; i < LoudnessCache::kMaxEntries; ++i)
        cache.insert(FileKey{"/t/" + QByteArray::number(i), 1, 1}, TrackLoudness{-20, -3, 1});
    // The first file is played again: used recently, so it stays.
    ASSERT_TRUE(cache.find(FileKey{"/t/0", 1, 1}));
    for (int i = 0; i < extra; ++i)
        cache.insert(FileKey{"/new/" + QByteArray::number(i), 1, 1}, TrackLoudness{-20, -3, 1});
    EXPECT_EQ(cache.size(), LoudnessCache::kMaxEntries);
    EXPECT_TRUE(cache.find(FileKey{"/t/0", 1, 1}));
    for (int i = 1; i <= extra; ++i) EXPECT_FALSE(cache.find(FileKey{"/t/" + QByteArray::number(i), 1, 1})) << i;
    EXPECT_TRUE(cache.find(FileKey{"/t/" + QByteArray::number(extra + 1), 1, 1}));
    EXPECT_TRUE(cache.find(FileKey{"/new/0", 1, 1}));
}

// The worker with scripted measurements.
class TrackInfoWorker : public testing::Test {
protected:
    TempDir dir;
    ScriptedAudio audio;
    std::string a, b, c, d;
    QString cacheFile;

    void SetUp() override
    {
        // Contents of distinct sizes (1 to 4 bytes) give each file a key of its own.
        a = writeFile(dir.file("a.mp3"), "a");
        b = writeFile(dir.file("b.mp3"), "bb");
        c = writeFile(dir.file("c.mp3"), "ccc");
        d = writeFile(dir.file("d.mp3"), "dddd");
        // At the −16 default these give +14 dB for a, −6 for b, min(4, 9) = 4 for c and 0 for d.
        audio.setLoudness(a, TrackLoudness{-30, -20, 3});
        audio.setLoudness(b, TrackLoudness{-10, -3, 3});
        audio.setLoudness(c, TrackLoudness{-20, -10, 3});
        audio.setLoudness(d, TrackLoudness{-16, -5, 3});
        cacheFile = q(dir.file("LoudnessCache.txt"));
    }
};

TEST_F(TrackInfoWorker, OffByDefault)
{
    TrackInfo info(audio, cacheFile);
    EXPECT_FALSE(info.evenLoudness());
    EXPECT_FALSE(info.tagTitles());
    EXPECT_EQ(info.targetLufs(), -16.0);
    // Looking ahead while the switch is off measures nothing, as the final check shows.
    info.lookAhead({q(a), q(b)});
    EXPECT_EQ(info.gainFor(q(a)), 1.0f);
    EXPECT_EQ(info.titleFor(q(a)), QString());
    ASSERT_TRUE(waitIdle(info));
    EXPECT_TRUE(audio.measured().empty());
}

TEST_F(TrackInfoWorker, AnUnmeasuredTrackPlaysAtUnityAndIsMeasuredForNextTime)
{
    TrackInfo info(audio, cacheFile);
    info.setEvenLoudness(true);
    ASSERT_TRUE(waitIdle(info));
    // The first ask for an unmeasured track answers unity at once and queues a measurement of that
    // track.
    EXPECT_EQ(info.gainFor(q(a)), 1.0f);
    ASSERT_TRUE(waitIdle(info));
    EXPECT_EQ(audio.measured(), std::vector<std::string>{a});
    // The second ask uses the stored figure, and no further measurement is made.
    EXPECT_NEAR(db(info.gainFor(q(a))), 14.0, 1e-4);
    EXPECT_EQ(audio.measured().size(), 1u) << "measured again";
}

TEST_F(TrackInfoWorker, LooksAheadAtTheNextEntriesOnly)
{
    TrackInfo info(audio, cacheFile);
    info.setEvenLoudness(true);
    info.lookAhead({q(b), q(c), q(a), q(d)});
    ASSERT_TRUE(waitIdle(info));
    // The first kLookAheadEntries, in list order.
    EXPECT_EQ(audio.measured(), (std::vector<std::string>{b, c, a}));
    EXPECT_NEAR(db(info.gainFor(q(b))), -6.0, 1e-4);
    EXPECT_NEAR(db(info.gainFor(q(c))), 4.0, 1e-4);
    // A new target recomputes from the stored figures: for a, −23 − (−30) = 7, under the ceiling
    // of 19.
    info.setTargetLufs(-23);
    EXPECT_NEAR(db(info.gainFor(q(a))), 7.0, 1e-4);
    // An out-of-range value is clamped to kMinTargetLufs rather than refused; parseTarget, by
    // contrast, refuses −41.
    info.setTargetLufs(-100);
    EXPECT_EQ(info.targetLufs(), TrackInfo::kMinTargetLufs);
    // Asked again: known already.
    info.lookAhead({q(b), q(c)});
    ASSERT_TRUE(waitIdle(info));
    EXPECT_EQ(audio.measured().size(), 3u);
}

TEST_F(TrackInfoWorker, NothingWaitsForALongMeasurementAndStoppingCancelsIt)
{
    // A held measurement waits until it is released or cancelled. Because measured() counts from
    // the start of a measurement, a size of 1 means the worker is inside a.
    audio.holdMeasurements();
    {
        TrackInfo info(audio, cacheFile);
        info.setEvenLoudness(true);
        info.lookAhead({q(a)});
        ASSERT_TRUE(waitUntil([&] { return audio.measured().size() == 1; }, 5000, 5));
        // The worker is inside a; b's turn comes now.
        EXPECT_EQ(info.gainFor(q(b)), 1.0f);
        EXPECT_FALSE(info.idle());
        // Leaving scope stops the worker in the middle of the measurement.
    }
    // Releasing only after the scope has ended means the destructor's cancel flag, not the
    // release, ended the wait.
    audio.releaseMeasurements();
    // Nothing cancelled was kept.
    TrackInfo again(audio, cacheFile);
    ASSERT_TRUE(waitIdle(again));
    // The cancelled measurement never reached the cache file.
    EXPECT_FALSE(again.loudnessOf(q(a)));
}

TEST_F(TrackInfoWorker, MeasurementsOutliveTheProgramUntilTheFileChanges)
{
    {
        TrackInfo info(audio, cacheFile);
        info.setEvenLoudness(true);
        info.lookAhead({q(a), q(b)});
        ASSERT_TRUE(waitIdle(info));
        // Both files measured; leaving the scope writes the cache file checked below.
        EXPECT_EQ(info.measurements(), 2);
    }
    ASSERT_TRUE(QFile::exists(cacheFile));
    const std::size_t before = audio.measured().size();
    {
        TrackInfo info(audio, cacheFile);
        info.setEvenLoudness(true);
        ASSERT_TRUE(waitIdle(info));
        info.lookAhead({q(a), q(b)});
        ASSERT_TRUE(waitIdle(info));
        EXPECT_NEAR(db(info.gainFor(q(a))), 14.0, 1e-4);
        EXPECT_NEAR(db(info.gainFor(q(b))), -6.0, 1e-4);
        // Everything came from the cache: neither this session nor the engine measured anything.
        EXPECT_EQ(info.measurements(), 0);
        EXPECT_EQ(audio.measured().size(), before);

        // Edited since: the old figure no longer applies.
        touchLater(a, 10);
        audio.setLoudness(a, TrackLoudness{-18, -6, 3});
        // The moved modification time makes a miss, so the track plays at unity and is queued for
        // measurement.
        EXPECT_EQ(info.gainFor(q(a)), 1.0f);
        ASSERT_TRUE(waitIdle(info));
        // The new figures give min(−16 + 18, −1 + 6) = 2 dB.
        EXPECT_NEAR(db(info.gainFor(q(a))), 2.0, 1e-4);
        // A change in size is also a miss, so b is measured again: two more measurements in all.
        writeFile(b, "longer now");
        info.lookAhead({q(b)});
        ASSERT_TRUE(waitIdle(info));
        EXPECT_EQ(audio.measured().size(), before + 2);
    }
}

TEST_F(TrackInfoWorker, FilesThatCannotBeMeasuredPlayAtUnityAndAreNotRetried)
{
    // The broken file has no scripted loudness, so its one measurement fails.
    const std::string broken = writeFile(dir.file("broken.mp3"), "not audio");
    TrackInfo info(audio, cacheFile);
    info.setEvenLoudness(true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.gainFor(q(broken)), 1.0f);
        info.lookAhead({q(broken), q(dir.file("missing.mp3")), q(dir.path())});
        // Three rounds of asks still hand the broken file to the engine once; the failure is
        // remembered, not retried.
        ASSERT_TRUE(waitIdle(info));
    }
    // The missing file and the folder are never handed to the engine.
    EXPECT_EQ(audio.measured(), std::vector<std::string>{broken});
}

TEST(TrackInfoTitles, FromTagsWhenChosenElseNothing)
{
    TempDir dir;
    ScriptedAudio audio;
    ToneSpec t = tone(440, 0.3);
    t.extraArgs = {"-metadata", "artist=Ástor Piazzolla", "-metadata", "title=Libertango"};
    const std::string taggedFile = makeTone(dir.path(), "Ästhetik 01.mp3", t);
    ToneSpec u = tone(440, 0.3);
    u.extraArgs = {"-write_id3v2", "0"};
    const std::string plainFile = makeTone(dir.path(), "plain.mp3", u);

    // An empty cache path; only titles are used here.
    TrackInfo info(audio, {});
    // With tag titles off, even a tagged file gives no title.
    EXPECT_EQ(info.titleFor(q(taggedFile)), QString());
    info.setTagTitles(true);
    EXPECT_EQ(info.titleFor(q(taggedFile)), QString::fromUtf8("Ástor Piazzolla - Libertango"));
    // A file without tags, or a missing file, gives an empty title rather than one made up from
    // its name.
    EXPECT_EQ(info.titleFor(q(plainFile)), QString());
    EXPECT_EQ(info.titleFor(q(dir.file("missing.mp3"))), QString());
    // Read ahead: the same answer from memory; retagged: read anew.
    info.lookAhead({q(taggedFile)});
    ASSERT_TRUE(waitIdle(info));
    t.extraArgs = {"-metadata", "artist=Ástor Piazzolla", "-metadata", "title=Oblivion"};
    makeTone(dir.path(), "Ästhetik 01.mp3", t);
    // The file is rebuilt with the same tone and could keep both its size and its timestamp;
    // moving the modification time ten seconds on makes sure its key changes, so the title is read
    // anew.
    touchLater(taggedFile, 10);
    EXPECT_EQ(info.titleFor(q(taggedFile)), QString::fromUtf8("Ástor Piazzolla - Oblivion"));
    // Even loudness was never switched on, so reading titles requests no measurement.
    EXPECT_TRUE(audio.measured().empty()) << "titles alone measure nothing";
}

// The real engine: gains that bring files made at known loudness to the
// target, by FFmpeg's measure of those files.
TEST(TrackInfoEngine, GainsBringTracksToTheTarget)
{
    TempDir dir;
    audio::Engine engine;
    // The engine is initialised before TrackInfo uses it to measure.
    ASSERT_TRUE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr));
    // Pink noise and a sine at known loudness give the meter two different kinds of signal.
    const std::string quiet = makeAtLoudness(dir.path(), "quiet.mp3", "anoisesrc=c=pink:a=0.5:seed=1", -30, 3);
    const std::string loud = makeAtLoudness(dir.path(), "loud.ogg", "sine=f=440", -10, 3);
    TrackInfo info(engine, q(dir.file("LoudnessCache.txt")));
    info.setEvenLoudness(true);
    info.lookAhead({q(quiet), q(loud)});
    ASSERT_TRUE(waitIdle(info));
    for (const std::string& f : {quiet, loud}) {
        SCOPED_TRACE(f);
        const Loudness ref = ebur128(f);
        // The same rule as gainDb, applied to FFmpeg's figures; the 0.3 dB tolerance allows for
        // the two meters differing.
        const double want = std::min(-16.0 - ref.integrated, -1.0 - ref.truePeak);
        EXPECT_NEAR(db(info.gainFor(q(f))), want, 0.3);
    }
}
