// The command line: what an unattended station asks for at start-up (its
// play lists, how each goes on at its end, which broadcasts to start, the
// window in the tray), checked before any window exists. The options set the
// window's controls as a user would: a Repeat or Random ticked here is kept
// in Settings.ini by the close like a tick by hand.
#pragma once

#include <QString>
#include <optional>

#include <QStringList>
class TForm1;

struct StartOptions {
    QString serverList;   // an m3u file for play list 1 ("" = none)
    QString castList;     // an m3u file for play list 2
    // Tick "Repeat" / "Random" of play list 1 (server) and play list 2 (cast).
    bool repeatServer = false;
    bool randomServer = false;
    bool repeatCast = false;
    bool randomCast = false;
    bool startServer = false;
    bool startCast = false;
    bool minimized = false;
    // Even loudness and titles from tags for this run (nullopt: as the
    // settings say).
    std::optional<bool> evenLoudness;
    std::optional<bool> tagTitles;
    std::optional<double> loudnessTarget;  // LUFS
};

// Parses the arguments. --help and --version print and give an exit code of
// 0; a bad command line (an unknown option, a list that cannot be read)
// prints why on stderr and gives 2. Otherwise the options.
struct ParsedCommandLine {
    std::optional<StartOptions> options;
    int exitCode = 0;
};
// arguments as QCoreApplication::arguments() gives them (the program first).
ParsedCommandLine parseCommandLine(const QStringList& arguments);

// The arguments without the options that Qt's window system part takes for
// itself (-platform xcb, -display :1, -style=fusion, -reverse, ...; with one
// dash or two), so that the command line can be checked before any display
// is opened: a bad one is refused the same with or without a desktop.
QStringList withoutWindowSystemOptions(const QStringList& arguments);

// Once the window is up: loads the lists as ">>" would, ticks the Repeat and
// Random boxes asked for, then presses the Start buttons asked for (a failure shows as a click's failure does), and
// minimises the window (to the tray where there is one).
void applyStartOptions(TForm1& form, const StartOptions& options);
