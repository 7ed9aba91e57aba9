// A station's day with the add-ons: a folder holding one file of every
// format the program plays is scanned with the editor's "Create", saved with
// "Save to m3u", loaded into play list 1 with ">>", and every entry is played
// by the real engine, which loads the four add-ons from the program's
// Plug-ins folder at start-up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <map>

#include "DecoderFixtures.h"
#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "playlists/PlayListEditor.h"
#include "ui/TrackListBox.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedDialogs.h"

using namespace audio;
using namespace fixtures;

namespace {

const char* const kAddons[] = {"bassflac.so", "basswv.so", "bassopus.so", "bassmidi.so"};

// What playing a file must give.
struct Expected {
    double hz = 0;
    double seconds = 0;
    double lengthTolerance = 0;  // MIDI: the sound may ring on for up to this long
    bool midi = false;
};

Pcm channel(const Pcm& pcm, int c)
{
    Pcm out;
    out.channels = 1;
    out.rate = pcm.rate;
    for (std::size_t f = 0; f < pcm.frames(); ++f) out.samples.push_back(pcm.samples[f * pcm.channels + c]);
    return out;
}

// Every sample of a decoding stream until it is exhausted (with a limit).
Pcm readAll(audio::AudioLibrary& lib, HSTREAM stream)
{
    Pcm pcm;
    std::vector<char> buffer(28002);
    for (int guard = 0; guard < 100000; ++guard) {
        const DWORD got = lib.BASS_ChannelGetData(stream, buffer.data(), DWORD(buffer.size()));
        if (got == BASS_DATA_ERROR) break;
        const Pcm part = pcmFromBytes(buffer.data(), got);
        pcm.samples.insert(pcm.samples.end(), part.samples.begin(), part.samples.end());
    }
    return pcm;
}

QStringList sorted(QStringList l)
{
    std::sort(l.begin(), l.end());
    return l;
}

}  // namespace

TEST(AddonPlayListEndToEnd, EveryFormatIsCreatedSavedLoadedAndPlayedInOrder)
{
    // The program folder: the built add-ons copied into Plug-ins.
    TempDir root;
    const QString prog = QString::fromStdString(root.file("Orvane"));
    ASSERT_TRUE(QDir().mkpath(prog + "/Plug-ins"));
    ASSERT_TRUE(QDir().mkpath(prog + "/PlayLists"));
    for (const char* addon : kAddons) {
        const QString built = QStringLiteral(ORVANE_PROGRAM_DIR "/Plug-ins/") + addon;
        ASSERT_TRUE(QFile::copy(built, prog + "/Plug-ins/" + addon)) << built.toStdString();
    }

    // The music: one file of every format, each a tone of its own pitch and
    // length from a source of its own rate and channel count, and two MIDI
    // songs of one held flute note each.
    const std::string music = root.file("Musik für die Sendung");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(music)));
    const struct {
        const char* name;
        double hz;
        double seconds;
        int rate;
        int channels;
        double lengthTolerance;
    } tones[] = {
        {"Station ID.wav", 330, 0.6, 44100, 2, 0.01},
        {"jingle.mp3", 392, 0.7, 48000, 1, 0.06},
        {"bed.ogg", 494, 0.8, 22050, 2, 0.06},
        {"live set.flac", 587.33, 0.9, 96000, 1, 0.01},
        {"promo.wv", 698.46, 1.0, 48000, 2, 0.01},
        {"old show.mp2", 784, 0.6, 32000, 2, 0.06},
        {"archive.aif", 932.33, 0.7, 44100, 1, 0.01},
        {"talk.opus", 1046.5, 0.8, 48000, 2, 0.03},
    };
    std::map<QString, Expected> expected;
    for (const auto& t : tones) {
        const std::string path = makeTone(music, t.name, tone(t.hz, t.seconds, t.rate, t.channels));
        expected[QString::fromStdString(path)] = {t.hz, t.seconds, t.lengthTolerance, false};
    }
    const struct {
        const char* name;
        int key;
        double seconds;
    } songs[] = {{"fanfare.mid", 81, 1.0}, {"anthem.MIDI", 76, 0.75}};
    for (const auto& s : songs) {
        const std::string path = addontest::writeMidi(music + "/" + s.name, {{s.key, s.seconds}}, 73);
        expected[QString::fromStdString(path)] = {addontest::keyFrequency(s.key), s.seconds, 1.0, true};
    }

    // "Create" lists the files of its audio extensions: the built-in formats
    // and those of the FLAC, WavPack and MIDI add-ons. MPEG layer 2, AIFF and
    // Opus files play too but are not among its extensions.
    QStringList listed;
    for (const auto& [path, e] : expected)
        if (PlayListEditor::AudioExtensions.contains("." + QFileInfo(path).suffix().toLower())) listed << path;
    for (const char* ext : {".wav", ".mp3", ".ogg", ".flac", ".wv", ".mid", ".midi"})
        ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const QString& p) {
            return p.endsWith(ext, Qt::CaseInsensitive);
        })) << ext;

    audio::Engine engine;
    ScriptedDialogs dialogs;
    TForm1 form(engine, dialogs, prog);
    ASSERT_TRUE(form.FormCreate()) << dialogs.boxTexts().join(" / ").toStdString();
    Ui::TForm1& ui = form.ui();

    dialogs.folders.push_back(QString::fromStdString(music));
    ui.btn_PlayList->click();
    const QStringList lines = form.playListEditor().lines();
    EXPECT_EQ(sorted(lines), sorted(listed));

    // "Save to m3u": the lines, each followed by CR LF.
    const QString m3u = prog + "/PlayLists/Add-on Day.m3u";
    dialogs.files.push_back(m3u);
    ui.btn_SavePlayList->click();
    EXPECT_EQ(QByteArray::fromStdString(readFile(m3u.toStdString())), (lines.join("\r\n") + "\r\n").toUtf8());

    // ">>" into play list 1.
    dialogs.files.push_back(m3u);
    ui.Bopen->click();
    TTrackListBox& pl1 = *form.playList1();
    EXPECT_EQ(pl1.Paths, lines);
    EXPECT_EQ(ui.Etitle->text(), "Add-on Day");
    EXPECT_TRUE(dialogs.boxes.empty()) << dialogs.boxTexts().join(" / ").toStdString();

    // Every entry, first to last, decodes at 44100 Hz stereo with its own
    // pitch and length in both channels.
    ASSERT_FALSE(pl1.Paths.isEmpty());
    for (const QString& entry : pl1.Paths) {
        SCOPED_TRACE(entry.toStdString());
        ASSERT_TRUE(expected.count(entry));
        const Expected& e = expected.at(entry);
        const HSTREAM s = engine.BASS_StreamCreateFile(false, QFile::encodeName(entry).constData(), 0, 0,
                                                       BASS_STREAM_DECODE);
        if (!s) {
            ADD_FAILURE() << "cannot play, error " << engine.BASS_ErrorGetCode();
            continue;
        }
        const Pcm pcm = readAll(engine, s);
        EXPECT_EQ(engine.BASS_ChannelIsActive(s), DWORD(BASS_ACTIVE_STOPPED));
        engine.BASS_StreamFree(s);

        if (e.midi) {
            EXPECT_GE(pcm.seconds(), e.seconds);
            EXPECT_LE(pcm.seconds(), e.seconds + e.lengthTolerance);
        } else {
            EXPECT_NEAR(pcm.seconds(), e.seconds, e.lengthTolerance);
        }
        const Pcm middle = pcm.sliceSeconds(0.1, e.seconds - 0.2);
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c == 0 ? "left" : "right");
            const Pcm one = channel(middle, c);
            const double pitch = dominantPitch(one);
            EXPECT_TRUE(near(pitch, e.hz, 0.01)) << pitch << " Hz, expected " << e.hz;
            if (e.midi)
                EXPECT_GT(rms(one), 0.01);
            else
                EXPECT_NEAR(powerAt(one, e.hz), 0.5, 0.05);
        }
    }

    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form.FormClose(action);
}
