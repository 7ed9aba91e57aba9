/*
 * Turns the program's arguments into StartOptions and applies them to the main window.
 * withoutWindowSystemOptions removes the options that Qt's application classes take, so
 * QCommandLineParser does not reject them as unknown. parseCommandLine checks everything,
 * including that each list file can be loaded. It stops at the first error with a message on
 * stderr and exit code 2, and fills in options only when all are valid. applyStartOptions then
 * loads the lists, ticks the boxes, sets the options for this run and presses the start buttons,
 * in that order.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <cstdio>

#include "ui/ErrorDisplay.h"
#include "app/MainWindow.h"
#include "playlists/M3uFile.h"
#include "playlists/PlayListLoader.h"
#include "ui/TrackListBox.h"
#include "track_info/TrackInfo.h"

namespace {

// Every command-line error goes to stderr in the same two-line shape.
void printError(const QString& message)
{
    std::fprintf(stderr, "orvane: %s\n", qPrintable(message));
    std::fprintf(stderr, "Try 'orvane --help' for more information.\n");
}

// Empty when the file is fit to load, else why not.
QString listProblem(const QString& file)
{
    // The checks run from cheapest to most costly; only the last one reads the file.
    const QFileInfo info(file);
    if (!info.exists()) return QStringLiteral("play list '%1' does not exist").arg(file);
    if (info.isDir()) return QStringLiteral("play list '%1' is a folder, not an m3u file").arg(file);
    if (!info.isReadable()) return QStringLiteral("play list '%1' cannot be read").arg(file);
    // The suffix is compared without regard to case, so list.M3U passes.
    if (info.suffix().compare(QLatin1String("m3u"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("play list '%1' is not an m3u file").arg(file);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("play list '%1' cannot be read").arg(file);
    // Reads the whole file and lets isPlayListText judge its bytes.
    if (!isPlayListText(f.readAll())) return QStringLiteral("play list '%1' is not a text file").arg(file);
    return {};
}

}  // namespace

QStringList withoutWindowSystemOptions(const QStringList& arguments)
{
    // The options QGuiApplication and QApplication take out of the command
    // line; those in the first list take the next argument as their value
    // (or one after "=").
    static const QStringList withValue{
        QStringLiteral("platform"),     QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),       QStringLiteral("qwindowgeometry"),    QStringLiteral("geometry"),
        QStringLiteral("qwindowtitle"), QStringLiteral("title"),              QStringLiteral("qwindowicon"),
        QStringLiteral("icon"),         QStringLiteral("display"),            QStringLiteral("name"),
        QStringLiteral("session"),      QStringLiteral("style"),              QStringLiteral("stylesheet"),
        QStringLiteral("qmljsdebugger")};
    // Flags without a value; they are removed only when written without "=".
    static const QStringList alone{QStringLiteral("reverse"), QStringLiteral("testability"),
                                   QStringLiteral("widgetcount"), QStringLiteral("nograb"), QStringLiteral("dograb"),
                                   QStringLiteral("sync")};
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--")) {
            // Everything after "--" is an argument, not an option.
            out.append(arguments.mid(i));
            break;
        }
        // Argument 0 is the program name and is always kept, as is anything that does not start
        // with a dash.
        if (i == 0 || !a.startsWith(u'-')) {
            out.append(a);
            continue;
        }
        // One or two dashes are both accepted: ["orvane", "-platform", "xcb", "--repeat-cast"]
        // becomes ["orvane", "--repeat-cast"], and "--platform=xcb" is removed in the same way.
        QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(u'=');
        const bool valueAttached = equals >= 0;
        if (valueAttached) name.truncate(equals);
        if (withValue.contains(name)) {
            // If the value is missing at the end of the list, i passes the end and the loop just
            // stops.
            if (!valueAttached) ++i;  // its value
            continue;
        }
        // With "=" attached, such a flag is kept and left to the parser.
        if (alone.contains(name) && !valueAttached) continue;
        out.append(a);
    }
    return out;
}

ParsedCommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs a small internet radio station from audio files: a WMA server of its own (\"Server\" tab) and a\n"
        "source for a SHOUTcast/Icecast server (\"SHOUDCast Source\" tab). Without options it starts as the\n"
        "window was left; the options below let a station start unattended. A list without Repeat or Random\n"
        "plays once and its broadcast then stops: a station that runs all day ticks Repeat (--repeat-server,\n"
        "--repeat-cast), which Settings.ini keeps like a tick by hand."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption serverList(QStringList{QStringLiteral("1"), QStringLiteral("server-list")},
                                        QStringLiteral("Load the m3u <file> into play list 1 (\"Server\" tab)."),
                                        QStringLiteral("file"));
    const QCommandLineOption castList(QStringList{QStringLiteral("2"), QStringLiteral("cast-list")},
                                      QStringLiteral("Load the m3u <file> into play list 2 (\"SHOUDCast Source\" tab)."),
                                      QStringLiteral("file"));
    const QCommandLineOption repeatServer(
        QStringLiteral("repeat-server"),
        QStringLiteral("Tick \"Repeat\" of play list 1: the server broadcast starts the list again at its end."));
    const QCommandLineOption randomServer(
        QStringLiteral("random-server"),
        QStringLiteral("Tick \"Random\" of play list 1: the server broadcast draws each next track at random."));
    const QCommandLineOption repeatCast(
        QStringLiteral("repeat-cast"),
        QStringLiteral("Tick \"Repeat\" of play list 2: the cast starts the list again at its end."));
    const QCommandLineOption randomCast(
        QStringLiteral("random-cast"),
        QStringLiteral("Tick \"Random\" of play list 2: the cast draws each next track at random."));
    const QCommandLineOption startServer(QStringLiteral("start-server"),
                                         QStringLiteral("Start the server broadcast once the window is up."));
    const QCommandLineOption startCast(QStringLiteral("start-cast"),
                                       QStringLiteral("Start the cast broadcast once the window is up."));
    const QCommandLineOption minimized(QStringList{QStringLiteral("m"), QStringLiteral("minimized")},
                                       QStringLiteral("Start minimised (to the notification area where there is one)."));
    const QCommandLineOption evenLoudness(
        QStringLiteral("even-loudness"),
        QStringLiteral("Play every track at the same loudness (EBU R128) on both broadcasts, for this run."));
    const QCommandLineOption tagTitles(
        QStringLiteral("tag-titles"),
        QStringLiteral("Title each track \"Artist - Title\" from its tags on both broadcasts, for this run."));
    const QCommandLineOption loudnessTarget(
        QStringLiteral("loudness-target"),
        QStringLiteral("The loudness of --even-loudness in LUFS, -40 to -5 (default: as set, at first -16)."),
        QStringLiteral("LUFS"));
    parser.addOptions({serverList, castList, repeatServer, randomServer, repeatCast, randomCast, startServer, startCast,
                       minimized, evenLoudness, tagTitles, loudnessTarget});

    ParsedCommandLine result;
    // An unknown option or a missing value: the parser's own text, and exit code 2.
    if (!parser.parse(arguments)) {
        printError(parser.errorText());
        result.exitCode = 2;
        return result;
    }
    // Help and version print and return before any options are filled in.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return result;
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return result;
    }
    // No positional arguments are accepted; only the first one is named in the error.
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
        result.exitCode = 2;
        return result;
    }
    // parser.value returns only the last of repeated values, so a second list would otherwise
    // replace the first without notice. names().last() is the long name, such as "server-list".
    for (const QCommandLineOption* option : {&serverList, &castList})
        if (parser.values(*option).size() > 1) {
            printError(QStringLiteral("--%1 given more than once").arg(option->names().last()));
            result.exitCode = 2;
            return result;
        }

    StartOptions options;
    options.serverList = parser.value(serverList);
    options.castList = parser.value(castList);
    options.repeatServer = parser.isSet(repeatServer);
    options.randomServer = parser.isSet(randomServer);
    options.repeatCast = parser.isSet(repeatCast);
    options.randomCast = parser.isSet(randomCast);
    options.startServer = parser.isSet(startServer);
    options.startCast = parser.isSet(startCast);
    options.minimized = parser.isSet(minimized);
    // Assigned only when given; otherwise these members keep whatever StartOptions holds by
    // default.
    if (parser.isSet(evenLoudness)) options.evenLoudness = true;
    if (parser.isSet(tagTitles)) options.tagTitles = true;
    if (parser.isSet(loudnessTarget)) {
        const QStringList values = parser.values(loudnessTarget);
        // Several values, or one that parseTarget refuses, both leave nullopt; the message says
        // which case it was.
        options.loudnessTarget = values.size() == 1 ? TrackInfo::parseTarget(values.first()) : std::nullopt;
        if (!options.loudnessTarget) {
            printError(values.size() == 1
                           ? QStringLiteral("loudness target '%1' is not a number from -40 to -5").arg(values.first())
                           : QStringLiteral("--loudness-target given more than once"));
            result.exitCode = 2;
            return result;
        }
    }
    // Both list files are checked here, before the window loads either of them.
    for (const QString& file : {options.serverList, options.castList}) {
        if (file.isEmpty()) continue;
        if (const QString problem = listProblem(file); !problem.isEmpty()) {
            printError(problem);
            result.exitCode = 2;
            return result;
        }
    }
    result.options = options;
    return result;
}

void applyStartOptions(TForm1& form, const StartOptions& options)
{
    Ui::TForm1& ui = form.ui();
    PlayListLoader& loader = form.playListLoader();
    // The path is made absolute before loading. List 1 passes ui.Etitle and nullptr where list 2
    // passes the artist and track-title fields, and each load is wrapped by guarded and called at
    // once.
    if (!options.serverList.isEmpty())
        guarded(form.dialogs(), &form, [&] {
            loader.LoadPlayListFile(*form.playList1(), true, QFileInfo(options.serverList).absoluteFilePath(), ui.Etitle,
                                    nullptr);
        })();
    if (!options.castList.isEmpty())
        guarded(form.dialogs(), &form, [&] {
            loader.LoadPlayListFile(*form.playList2(), true, QFileInfo(options.castList).absoluteFilePath(),
                                    ui.ed_Artist, ui.ed_TrackTitle);
        })();
    // Ticked only, never unticked: without the option the box keeps what
    // Settings.ini gave it.
    if (options.repeatServer) ui.ChBrepeat->setChecked(true);
    if (options.randomServer) ui.chk_random1->setChecked(true);
    if (options.repeatCast) ui.chk_repeat->setChecked(true);
    if (options.randomCast) ui.chk_random2->setChecked(true);
    // Before the broadcasts start: their first tracks already go by them.
    form.setTrackOptionsForThisRun(options.evenLoudness, options.tagTitles, options.loudnessTarget);
    // As the buttons' own clicks, with their own boxes on failure.
    if (options.startServer) ui.Bstart->click();
    if (options.startCast) ui.btn_start->click();
    // The window is minimised last, after the start buttons have been pressed.
    if (options.minimized) form.showMinimized();
}
