// The engine's start-up operations: version, init and free, configuration,
// add-on loading, and the WMA bit rates it offers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "audio/Engine.h"

using namespace audio;

TEST(EngineStartup, VersionInitAndFree)
{
    Engine engine;
    // Only the upper 16 bits of the version word are compared, against 0x0204.
    EXPECT_EQ(engine.BASS_GetVersion() >> 16, 0x0204u);
    EXPECT_FALSE(engine.BASS_Free());  // not initialised yet
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_INIT);
    // ASSERT, since each later step needs an initialised engine; a second Init must then fail with
    // BASS_ERROR_ALREADY.
    ASSERT_TRUE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr)) << engine.BASS_ErrorGetCode();
    EXPECT_FALSE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    // A BASS_CONFIG_BUFFER value set here is read back through bufferMs; an unknown option number
    // such as 12345 is refused.
    EXPECT_TRUE(engine.BASS_SetConfig(BASS_CONFIG_BUFFER, 1000));
    EXPECT_EQ(engine.bufferMs(), 1000u);
    EXPECT_FALSE(engine.BASS_SetConfig(12345, 1));
    EXPECT_TRUE(engine.BASS_Free());
    // Free, then init again: the clock starts anew.
    EXPECT_TRUE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_TRUE(engine.BASS_Free());
    // Device -1 was accepted above; device 7 is refused with BASS_ERROR_DEVICE.
    EXPECT_FALSE(engine.BASS_Init(7, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
}

TEST(EngineStartup, AddOnLoadingRefusesWhatIsNotAnAddOn)
{
    Engine engine;
    QTemporaryDir dir;
    const QString text = dir.path() + "/basstext.so";
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello\n");
    f.close();
    ASSERT_TRUE(QDir(dir.path()).mkdir("bassdir.so"));

    // A missing file, a folder and a text file, each named like a shared object, fail with
    // BASS_ERROR_FILEOPEN; only the loadable library without the add-on entry gets
    // BASS_ERROR_FILEFORM.
    struct Case {
        QString path;
        int code;
    } cases[] = {
        {dir.path() + "/missing.so", BASS_ERROR_FILEOPEN},
        {dir.path() + "/bassdir.so", BASS_ERROR_FILEOPEN},
        {text, BASS_ERROR_FILEOPEN},
        // A real shared object without the add-on entry.
        {QStringLiteral("/lib/x86_64-linux-gnu/libm.so.6"), BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine.BASS_PluginLoad(QFile::encodeName(c.path).constData(), 0), 0u) << c.path.toStdString();
        EXPECT_EQ(engine.BASS_ErrorGetCode(), c.code) << c.path.toStdString();
    }
    // An unknown handle gives no info and BASS_ERROR_HANDLE.
    EXPECT_EQ(engine.BASS_PluginGetInfo(12345), nullptr);
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    const QByteArray flac = QByteArrayLiteral(ORVANE_PROGRAM_DIR "/Plug-ins/bassflac.so");
    // The rest needs the built FLAC add-on and is skipped without it.
    if (!QFile::exists(QString::fromUtf8(flac))) GTEST_SKIP() << "FLAC add-on not built";
    HPLUGIN h = engine.BASS_PluginLoad(flac.constData(), 0);
    ASSERT_NE(h, 0u) << engine.BASS_ErrorGetCode();
    const BASS_PLUGININFO* info = engine.BASS_PluginGetInfo(h);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->formats.size(), 1u);
    EXPECT_EQ(info->formats[0].name, "FLAC");
    EXPECT_EQ(info->formats[0].exts, "*.flac");
    // Loading the same file again returns 0 with BASS_ERROR_ALREADY; after BASS_PluginFree(0), h
    // no longer resolves to info.
    EXPECT_EQ(engine.BASS_PluginLoad(flac.constData(), 0), 0u);
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_TRUE(engine.BASS_PluginFree(0));
    EXPECT_EQ(engine.BASS_PluginGetInfo(h), nullptr);
}

TEST(EngineStartup, OfferedWmaRatesReallyEncode)
{
    Engine engine;
    auto rates = engine.BASS_WMA_EncodeGetRates(44100, 2, 0);
    ASSERT_TRUE(rates.has_value());
    ASSERT_FALSE(rates->empty());
    // 128000 must be offered, and the list must be in non-descending order.
    EXPECT_NE(std::find(rates->begin(), rates->end(), 128000u), rates->end());
    EXPECT_TRUE(std::is_sorted(rates->begin(), rates->end()));
    // Each offered rate encodes a WMA v2 stream with FFmpeg's own encoder.
    for (DWORD rate : *rates) {
        QProcess ffmpeg;
        // A 0.3 s stereo sine from the lavfi source is encoded with wmav2 at each rate and thrown
        // away to /dev/null; a nonzero exit or a run over 20 s fails.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=0.3", "-ac",
                      "2", "-c:a", "wmav2", "-b:a", QString::number(rate), "-f", "asf", "-y", "/dev/null"});
        ASSERT_TRUE(ffmpeg.waitForFinished(20000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << rate << ": " << ffmpeg.readAllStandardError().toStdString();
    }
}
