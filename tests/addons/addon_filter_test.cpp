// The open dialog's filter with the four decoder add-ons in Plug-ins: one
// entry per format, in the order the folder lists the add-ons.
#include <gtest/gtest.h>

#include <map>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "support/ScriptedDialogs.h"

TEST(AddonFilter, AllFourAddonsInEnumerationOrder)
{
    // For each add-on file: the patterns it adds to "All Audio Files", and the entry appended
    // after the built-in group.
    const std::map<QString, std::pair<QString, QString>> entries = {
        {"bassflac.so", {"*.flac;", "|FLAC (*.flac)|*.flac"}},
        {"basswv.so", {"*.wv;", "|WavPack (*.wv)|*.wv"}},
        {"bassopus.so", {"*.opus;", "|Opus (*.opus)|*.opus"}},
        {"bassmidi.so", {"*.mid;*.midi;", "|MIDI (*.mid;*.midi)|*.mid;*.midi"}},
    };
    QTemporaryDir program;
    ASSERT_TRUE(QDir(program.path()).mkdir("Plug-ins"));
    const QString plugins = program.path() + "/Plug-ins";
    // Only these four add-ons are copied into a fresh Plug-ins folder under a temporary program
    // folder.
    for (const auto& [name, entry] : entries)
        ASSERT_TRUE(QFile::copy(QStringLiteral(ORVANE_PROGRAM_DIR "/Plug-ins/") + name, plugins + '/' + name)) << name.toStdString();

    QString all = "*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.m3u;";
    QString tail;
    // The expected strings follow the folder listed by name ignoring case; at() throws if a file
    // with no entry appears.
    for (const QString& name : QDir(plugins).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
        all += entries.at(name).first;
        tail += entries.at(name).second;
    }

    audio::Engine engine;
    ScriptedDialogs dialogs;
    TForm1 form(engine, dialogs, program.path());
    ASSERT_TRUE(form.FormCreate());
    EXPECT_EQ(form.openDialogFilter().toStdString(),
              ("All Audio Files|" + all + "|BASS built-in|*.mp3;*.mp2;*.mp1;*.ogg;*.wav*;*.aif;*.m3u" + tail).toStdString());
    // FormClose takes the action by reference, so it needs a variable.
    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form.FormClose(action);
}
