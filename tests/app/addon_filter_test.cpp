// The open dialog's filter built from real add-ons loaded by the engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "support/ScriptedDialogs.h"

namespace {

const QString kFixed = QStringLiteral("BASS built-in|*.mp3;*.mp2;*.mp1;*.ogg;*.wav*;*.aif;*.m3u");
const QString kAll = QStringLiteral("*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.m3u;");

const QString kFlac = QStringLiteral(ORVANE_PROGRAM_DIR "/Plug-ins/bassflac.so");
const QString kTest2 = QStringLiteral(ORVANE_BINARY_DIR "/test-addons/basstest2.so");

QString filterFor(const QString& programFolder)
{
    audio::Engine engine;
    ScriptedDialogs dialogs;
    TForm1 form(engine, dialogs, programFolder);
    EXPECT_TRUE(form.FormCreate());
    QString filter = form.openDialogFilter();
    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form.FormClose(action);
    return filter;
}

// The entries each add-on contributes: (all-files part, filter part).
std::pair<QString, QString> entriesOf(const QString& name)
{
    if (name == QLatin1String("bassflac.so")) return {"*.flac;", "|FLAC (*.flac)|*.flac"};
    if (name == QLatin1String("basstest2.so"))
        return {"*.alp;*.bet;*.bt;", "|Alpha (*.alp)|*.alp|Beta (*.bet;*.bt)|*.bet;*.bt"};
    return {};
}

}  // namespace

TEST(AddonFilter, NoPluginFolderOrAnEmptyOne)
{
    QTemporaryDir dir;
    const QString expected = "All Audio Files|" + kAll + "|" + kFixed;
    EXPECT_EQ(filterFor(dir.path()), expected);
    ASSERT_TRUE(QDir(dir.path()).mkdir("Plug-ins"));
    EXPECT_EQ(filterFor(dir.path()), expected);
}

TEST(AddonFilter, RealAddOnsInEnumerationOrderImpostorsSkipped)
{
    ASSERT_TRUE(QFile::exists(kFlac)) << "build the bassflac add-on first";
    ASSERT_TRUE(QFile::exists(kTest2)) << "build the basstest2 fixture first";
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("Plug-ins");
    const QString plugins = dir.path() + "/Plug-ins";
    ASSERT_TRUE(QFile::copy(kFlac, plugins + "/bassflac.so"));

    // One add-on with one format.
    EXPECT_EQ(filterFor(dir.path()), "All Audio Files|" + kAll + "*.flac;|" + kFixed + "|FLAC (*.flac)|*.flac");

    // Two add-ons (one with two formats), a text file named like an add-on,
    // a folder named like one, and a file that does not match the pattern.
    ASSERT_TRUE(QFile::copy(kTest2, plugins + "/basstest2.so"));
    QFile junk(plugins + "/bassjunk.so");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a shared object\n");
    junk.close();
    ASSERT_TRUE(QDir(plugins).mkdir("bassdir.so"));
    ASSERT_TRUE(QFile::copy(kFlac, plugins + "/other.so"));

    QString all = kAll, tail;
    for (const QString& name : QDir(plugins).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
        auto [a, t] = entriesOf(name);
        all += a;
        tail += t;
    }
    EXPECT_EQ(filterFor(dir.path()), "All Audio Files|" + all + "|" + kFixed + tail);
}
