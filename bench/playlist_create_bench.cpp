// Times the play list editor's "Create" on a folder tree: the scan, the
// filtering and filling the editor list, and the repaint that follows, with
// the real window (offscreen) and a scripted folder chooser.
//
//   playlist_create_bench <folder> [runs] [--create-only]
//
// With --create-only only "Create" is run (no separate timing of the search,
// which would keep every name of the tree): for a scan of "/". The resident
// memory at rest and its peak afterwards are printed as well.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/MainWindow.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"
#include "util/FileSearch.h"

namespace {

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [runs]\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool createOnly = argc > 3 && std::strcmp(argv[3], "--create-only") == 0;

    QTemporaryDir programFolder;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    TForm1 form(audio, dialogs, programFolder.path());
    if (!form.FormCreate()) return 1;
    form.show();
    form.ui().TC1->setCurrentWidget(form.ui().TS3);
    QApplication::processEvents();

    const long restKb = statusKb("VmRSS");
    std::printf("memory at rest: %.1f MB\n", restKb / 1024.0);
    QElapsedTimer t;
    if (!createOnly) {
        QStringList all;
        t.start();
        FindFilesRecursive(all, folder, QStringLiteral("*.*"));
        std::printf("files in tree: %lld (first search %.1f ms)\n", static_cast<long long>(all.size()),
                    t.nsecsElapsed() / 1e6);
    }

    double best = 1e18, total = 0, bestSearch = 1e18;
    for (int i = 0; i < runs; ++i) {
        if (!createOnly) {
            QStringList found;
            t.restart();
            FindFilesRecursive(found, folder, QStringLiteral("*.*"));
            bestSearch = std::min(bestSearch, t.nsecsElapsed() / 1e6);
        }

        dialogs.folders.push_back(folder);
        t.restart();
        form.ui().btn_PlayList->click();
        QApplication::processEvents();  // the repaint of the filled list
        const double ms = t.nsecsElapsed() / 1e6;
        best = std::min(best, ms);
        total += ms;
        std::printf("run %d: Create %.1f ms, %s\n", i + 1, ms, qPrintable(form.ui().Label1->text()));
    }
    if (!createOnly) std::printf("search alone: best %.1f ms\n", bestSearch);
    const long peakKb = statusKb("VmHWM");
    std::printf("memory: at rest %.1f MB, peak %.1f MB, peak above rest %.1f MB\n", restKb / 1024.0,
                peakKb / 1024.0, (peakKb - restKb) / 1024.0);
    std::printf("Create (scan + show): best %.1f ms, mean %.1f ms over %d runs\n", best, total / runs, runs);
    form.hide();
    return 0;
}
