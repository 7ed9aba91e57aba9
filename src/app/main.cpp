#include <QApplication>

#include "app/AppIcon.h"
#include "app/MainWindow.h"
#include "app/QtDialogs.h"
#include "app/TerminationRequests.h"
#include "audio/Engine.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
    QApplication::setWindowIcon(orvaneIcon());

    audio::Engine engine;
    QtDialogs dialogs;
    TForm1 form(engine, dialogs, QCoreApplication::applicationDirPath());
    if (!form.FormCreate()) return 1;
    closeWindowOnTerminationSignals(&form);
    form.show();
    return app.exec();
}
