// Times the play list editor's "Create" on a folder tree: the scan, the
// filtering and filling the editor list, and the repaint that follows, with
// the real window (offscreen) and a scripted folder chooser.
//
//   playlist_create_bench <folder> [runs]
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "app/MainWindow.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"
#include "util/FileSearch.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [runs]\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    QTemporaryDir programFolder;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    TForm1 form(audio, dialogs, programFolder.path());
    if (!form.FormCreate()) return 1;
    form.show();
    form.ui().TC1->setCurrentWidget(form.ui().TS3);
    QApplication::processEvents();

    QStringList all;
    QElapsedTimer t;
    t.start();
    FindFilesRecursive(all, folder, QStringLiteral("*.*"));
    std::printf("files in tree: %lld (first search %.1f ms)\n", static_cast<long long>(all.size()),
                t.nsecsElapsed() / 1e6);

    double best = 1e18, total = 0, bestSearch = 1e18;
    for (int i = 0; i < runs; ++i) {
        QStringList found;
        t.restart();
        FindFilesRecursive(found, folder, QStringLiteral("*.*"));
        bestSearch = std::min(bestSearch, t.nsecsElapsed() / 1e6);

        dialogs.folders.push_back(folder);
        t.restart();
        form.ui().btn_PlayList->click();
        QApplication::processEvents();  // the repaint of the filled list
        const double ms = t.nsecsElapsed() / 1e6;
        best = std::min(best, ms);
        total += ms;
        std::printf("run %d: Create %.1f ms, %s\n", i + 1, ms, qPrintable(form.ui().Label1->text()));
    }
    std::printf("search alone: best %.1f ms\n", bestSearch);
    std::printf("Create (scan + show): best %.1f ms, mean %.1f ms over %d runs\n", best, total / runs, runs);
    form.hide();
    return 0;
}
