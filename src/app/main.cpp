#include <QApplication>
#include <QTimer>

#include "app/AppIcon.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "app/QtDialogs.h"
#include "app/TerminationRequests.h"
#include "app/TimingProbe.h"
#include "audio/Engine.h"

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
    QApplication::setWindowIcon(orvaneIcon());

    // A bad command line ends the program before any window exists (Qt's own
    // options such as -platform are taken out by now).
    const ParsedCommandLine commandLine = parseCommandLine(app.arguments());
    if (!commandLine.options) return commandLine.exitCode;

    audio::Engine engine;
    QtDialogs dialogs;
    TForm1 form(engine, dialogs, QCoreApplication::applicationDirPath());
    if (!form.FormCreate()) return 1;
    closeWindowOnTerminationSignals(&form);
    form.show();
    startMainThreadTimingProbe(&form);
    const StartOptions options = *commandLine.options;
    QTimer::singleShot(0, &form, [&form, options] { applyStartOptions(form, options); });
    return app.exec();
}
