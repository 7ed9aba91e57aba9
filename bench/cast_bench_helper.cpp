// The program as the cast benchmark runs it: the main window offscreen on
// the real engine, play list 2 loaded with the given files (Repeat on), Start
// pressed with the default settings except the local server's port, which
// gets a configuration of its own. Runs for the given seconds, then stops the
// cast and closes as a user would. Prints "ready" once on air.
//
// Usage: cast_bench_helper <program folder> <port> <seconds> <file>...
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "IcecastConfig.h"
#include "app/MainWindow.h"
#include "audio/Engine.h"
#include "cast_broadcast/CastBroadcast.h"
#include "ui/TrackListBox.h"
#include "support/ScriptedDialogs.h"

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <program folder> <port> <seconds> <file>...\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString prog = QString::fromLocal8Bit(argv[1]);
    const int port = QByteArray(argv[2]).toInt();
    const int seconds = QByteArray(argv[3]).toInt();
    QStringList files;
    for (int i = 4; i < argc; ++i) files << QString::fromLocal8Bit(argv[i]);

    // The local server on the benchmark's port.
    scserv::DefaultConfig config;
    config.port = port;
    config.hostname = QStringLiteral("127.0.0.1");
    config.owner = scserv::defaultOwner();
    QFile xml(prog + "/SHOUTcast/icecast.xml");
    if (!xml.open(QIODevice::WriteOnly) || xml.write(scserv::defaultIcecastConfig(config)) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(xml.fileName()));
        return 1;
    }
    xml.close();

    audio::Engine engine;
    ScriptedDialogs dialogs;
    TForm1 form(engine, dialogs, prog);
    if (!form.FormCreate()) return 1;
    form.ui().ed_server->setText(QStringLiteral("127.0.0.1:%1").arg(port));
    form.ui().chk_repeat->setChecked(true);
    form.playList2()->appendEntries(files);
    form.playList2()->Current = 0;
    form.ui().btn_start->click();
    // The login comes back from a worker: on the air once it has.
    QTest::qWaitFor([&] { return !form.castBroadcast().loggingIn(); }, 10000);
    if (!form.castBroadcast().isRunning()) {
        std::fprintf(stderr, "the cast did not start: %s\n", qPrintable(dialogs.boxTexts().join(" / ")));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    while (form.castBroadcast().isRunning()) {
        form.ui().btn_start->click();
        if (form.castBroadcast().isRunning()) QTest::qWait(150);
    }
    TForm1::CloseAction action = TForm1::CloseAction::Free;
    form.FormClose(action);
    if (!dialogs.boxes.empty()) std::fprintf(stderr, "boxes: %s\n", qPrintable(dialogs.boxTexts().join(" / ")));
    return 0;
}
