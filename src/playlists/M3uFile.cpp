#include "M3uFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "app/ErrorDisplay.h"
#include "app/TextFile.h"

QStringList parsePlayList(const QByteArray& bytes)
{
    QStringList entries;
    for (const QByteArray& line : splitLines(bytes, /*stopAtNul=*/true)) {
        if (line.startsWith('#')) continue;
        // The plain UTF-8 conversion would drop a leading byte-order mark;
        // it belongs to the entry and must be written back.
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        entries.append(decode(line));
    }
    return entries;
}

QByteArray playListBytes(const QStringList& lines) { return joinLines(lines); }

QStringList readPlayList(const QString& fileName)
{
    // A folder opens on Linux but cannot be read; say so as for any other
    // file that cannot be read.
    if (QFileInfo(fileName).isDir()) throwCannotOpen(fileName);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) throwCannotOpen(fileName);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throwCannotOpen(fileName);
    return parsePlayList(bytes);
}

void writePlayList(const QString& fileName, const QStringList& lines)
{
    // Written beside the old file and renamed over it, so that a full disk
    // never leaves half a list; where the folder cannot take a new file but
    // the file itself is writable, it is rewritten in place.
    QSaveFile file(fileName);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) throwCannotCreate(fileName);
    const QByteArray bytes = playListBytes(lines);
    if (file.write(bytes) != bytes.size() || !file.commit()) throwCannotCreate(fileName);
}
