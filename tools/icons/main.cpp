// orvane_icons OUTDIR SIZE...: writes the program's icon, as drawn for its
// windows, to OUTDIR/orvane-SIZE.png for each size (the installed icons).
#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>

#include "app/AppIcon.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: orvane_icons OUTDIR SIZE...\n");
        return 2;
    }
    // Drawing needs no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "orvane_icons: bad size %s\n", argv[i]);
            return 2;
        }
        const QString file = QStringLiteral("%1/orvane-%2.png").arg(outDir).arg(size);
        if (!orvaneIconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "orvane_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
