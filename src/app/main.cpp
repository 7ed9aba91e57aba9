#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/AppIcon.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "app/TerminationRequests.h"
#include "app/TimingProbe.h"
#include "audio/Engine.h"
#include "tray/MainWindowTray.h"
#include "ui/QtDialogs.h"
#include "util/ProgramHome.h"

Q_LOGGING_CATEGORY(lcStart, "orvane.start")

int main(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    // Everything that can end the start before the window is done without a
    // display (over ssh, from a script before the desktop is up): the command
    // line, its help and version texts, and the check for a copy already
    // running for the same home.
    StartOptions options;
    ProgramFolders folders;
    std::unique_ptr<SingleInstance> instance;
    {
        QCoreApplication core(argc, argv);
        const ParsedCommandLine commandLine = parseCommandLine(withoutWindowSystemOptions(core.arguments()));
        if (!commandLine.options) return commandLine.exitCode;
        options = *commandLine.options;

        // The executable's own folder (links resolved: /usr/bin/orvane leads to
        // the installed folder), and the home of the files the program writes.
        folders = chooseProgramFolders(QCoreApplication::applicationDirPath(),
                                       QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        if (!folders.portable && !makePrivateFolder(folders.home))
            qCWarning(lcStart) << "cannot create the folder" << folders.home;

        instance = std::make_unique<SingleInstance>(folders.home);
        if (instance->claim() == SingleInstance::Claim::AlreadyRunning) {
            const qint64 pid = instance->runningProcessId();
            const bool shown = instance->askRunningCopyToShowItself(2000);
            std::fprintf(stderr, "orvane: Orvane is already running for %s%s; %s\n",
                         qPrintable(QDir::toNativeSeparators(folders.home)),
                         pid > 0 ? qPrintable(QStringLiteral(" (process %1)").arg(pid)) : "",
                         shown ? "its window was brought forward" : "its window could not be reached");
            const bool asked = !options.serverList.isEmpty() || !options.castList.isEmpty() || options.startServer ||
                               options.startCast || options.minimized;
            if (asked) std::fprintf(stderr, "orvane: the options given were not applied\n");
            return asked ? 1 : 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
    QApplication::setDesktopFileName(QStringLiteral("org.orvane.Orvane"));
    QApplication::setWindowIcon(orvaneIcon());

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

    int status = 0;
    {
        audio::Engine engine;
        QtDialogs dialogs;
        TForm1 form(engine, dialogs, folders.home, folders.install);
        if (!form.FormCreate()) return 1;
        closeWindowOnTerminationSignals(&form, [&form] { return form.closeWithoutConfirmation(); });
        // A later start for this home brings this window forward, as a click on
        // the tray icon does.
        instance->listen([&form] { form.tray().TrayIcon1Click(nullptr); });
        form.show();
        startMainThreadTimingProbe(&form);
        QTimer::singleShot(0, &form, [&form, options] { applyStartOptions(form, options); });
        status = app.exec();
    }
    // The home is given up once the window and everything it ran have ended.
    instance.reset();
    return status;
}
