// The whole window on the real engine, with a program folder whose local
// server only runs (the cast goes to an Icecast of the test's own), and the
// checks the station tests share.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "support/AudioFixtures.h"
#include "support/ScriptedDialogs.h"

namespace station {

class Window {
public:
    Window();
    ~Window();
    TForm1& form() { return *form_; }
    Ui::TForm1& ui() { return form_->ui(); }
    ScriptedDialogs& dialogs() { return dialogs_; }
    QString programPath(const QString& name) const { return prog_.path() + name; }
    QString boxes() const { return dialogs_.boxTexts().join(" / "); }
    // Stop by the cast's button; a click in the moment between two tracks
    // starts the list again, so it is followed by another.
    void stopCast();

private:
    QTemporaryDir prog_;
    audio::Engine engine_;
    ScriptedDialogs dialogs_;
    std::unique_ptr<TForm1> form_;
};

// Tones of the given pitches, one file each, in dir.
QStringList makeTones(const fixtures::TempDir& dir, const char* prefix, const std::vector<double>& pitches,
                      double seconds);

// The pitches heard, one per run of tone, in order (silence left out).
std::vector<double> pitchesHeard(const fixtures::Pcm& pcm);

// Every pitch heard is one of the list's, and each follows the one before it
// in the list (wrapping round to the first); at least `atLeast` are heard.
void expectListInOrder(const std::vector<double>& heard, const std::vector<double>& list, size_t atLeast);

// The process id of this process's child named name (the cast's LAME), or 0.
int childNamed(const char* name);

// No silence over 100 ms between the first and the last tone heard.
void expectNoGaps(const fixtures::Pcm& pcm);

}  // namespace station
