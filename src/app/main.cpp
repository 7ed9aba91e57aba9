#include <QApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

#include "app/AppIcon.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "ui/QtDialogs.h"
#include "app/TerminationRequests.h"
#include "app/TimingProbe.h"
#include "audio/Engine.h"
#include "util/ProgramHome.h"

Q_LOGGING_CATEGORY(lcStart, "orvane.start")

int main(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
    // Help and version need no display.
    if (asksForHelpOrVersion(argc, argv)) {
        QCoreApplication core(argc, argv);
        return parseCommandLine(core.arguments()).exitCode;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
    QApplication::setDesktopFileName(QStringLiteral("org.orvane.Orvane"));
    QApplication::setWindowIcon(orvaneIcon());

    // A bad command line ends the program before any window exists (Qt's own
    // options such as -platform are taken out by now).
    const ParsedCommandLine commandLine = parseCommandLine(app.arguments());
    if (!commandLine.options) return commandLine.exitCode;

    // The executable's own folder (links resolved: /usr/bin/orvane leads to
    // the installed folder), and the home of the files the program writes.
    const ProgramFolders folders = chooseProgramFolders(
        QCoreApplication::applicationDirPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    if (!folders.portable && !makePrivateFolder(folders.home))
        qCWarning(lcStart) << "cannot create the folder" << folders.home;
    if (!QFileInfo::exists(folders.home + QStringLiteral("/PlayLists")))
        makePrivateFolder(folders.home + QStringLiteral("/PlayLists"));
    if (folders.portable)
        qCInfo(lcStart).noquote() << QStringLiteral("Orvane: portable program folder %1 (settings, logs and play "
                                                    "lists are kept beside the program)")
                                         .arg(folders.home);
    else
        qCInfo(lcStart).noquote() << QStringLiteral("Orvane: settings, logs and play lists in %1; add-ons and the "
                                                    "local server from %2")
                                         .arg(folders.home, folders.install);

    audio::Engine engine;
    QtDialogs dialogs;
    TForm1 form(engine, dialogs, folders.home, folders.install);
    if (!form.FormCreate()) return 1;
    closeWindowOnTerminationSignals(&form, [&form] { return form.closeWithoutConfirmation(); });
    form.show();
    startMainThreadTimingProbe(&form);
    const StartOptions options = *commandLine.options;
    QTimer::singleShot(0, &form, [&form, options] { applyStartOptions(form, options); });
    return app.exec();
}
