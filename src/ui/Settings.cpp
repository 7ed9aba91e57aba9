#include "Settings.h"

#include <QFile>
#include <QFileInfo>

#include "TextFile.h"
#include "util/FileNames.h"

namespace {

// Line 33 (from 0: 32), the first of the four Repeat and Random lines.
constexpr int FirstPlayOrderLine = 32;

}  // namespace

SettingsValues SettingsValues::defaults()
{
    SettingsValues v;
    v.serverBitrate = QStringLiteral("128000");
    v.scanFolder = QStringLiteral("/");
    v.port = QStringLiteral("0");
    v.castServer = QStringLiteral("127.0.0.1:8000");
    v.castPassword = QStringLiteral("rosewood");
    v.streamName = QStringLiteral("Radio Stream");
    v.isPublic = QStringLiteral("0");
    v.autoReconnect = QStringLiteral("1");
    v.castBitrate = QStringLiteral("128");
    v.serverRepeat = v.serverRandom = v.castRepeat = v.castRandom = QStringLiteral("0");
    v.evenLoudness = QStringLiteral("0");
    v.tagTitles = QStringLiteral("0");
    v.loudnessTarget = QStringLiteral("-16");
    return v;
}

SettingsValues SettingsValues::fromLines(const QStringList& lines)
{
    SettingsValues v = defaults();
    QString* fields[] = {&v.serverBitrate, &v.scanFolder,  &v.port,        &v.castServer,
                         &v.castPassword,  &v.streamName,  &v.streamUrl,   &v.streamGenre,
                         &v.streamDescription, &v.isPublic, &v.autoReconnect, &v.castBitrate};
    // Both bounds hold, so a three-line file fills only serverBitrate, scanFolder and port.
    for (int i = 0; i < 12 && i < lines.size(); ++i) *fields[i] = lines[i];
    QString* playOrder[] = {&v.serverRepeat, &v.serverRandom, &v.castRepeat, &v.castRandom};
    for (int i = 0; i < 4 && FirstPlayOrderLine + i < lines.size(); ++i) *playOrder[i] = lines[FirstPlayOrderLine + i];
    QString* more[] = {&v.evenLoudness, &v.tagTitles, &v.loudnessTarget};
    // Reads from index 36 onward. A 36-line file leaves even loudness and tag titles at "0" and
    // the target at "-16".
    for (int i = 0; i < 3 && FirstPlayOrderLine + 4 + i < lines.size(); ++i) *more[i] = lines[FirstPlayOrderLine + 4 + i];
    return v;
}

QStringList SettingsValues::toLines() const
{
    QStringList lines{serverBitrate, scanFolder,        port,     castServer,    castPassword, streamName,
                      streamUrl,     streamGenre, streamDescription, isPublic, autoReconnect, castBitrate};
    // Twenty reserved "0" lines keep the play order lines at index 32, giving 12 + 20 + 4 + 3 = 39
    // lines.
    for (int i = 0; i < 20; ++i) lines << QStringLiteral("0");
    lines << serverRepeat << serverRandom << castRepeat << castRandom;
    lines << evenLoudness << tagTitles << loudnessTarget;
    return lines;
}

namespace {

// The line of the remembered scan folder: a file name, kept as bytes.
constexpr int ScanFolderLine = 1;

}  // namespace

SettingsValues readSettingsFile(const QString& fileName)
{
    if (!QFileInfo::exists(fileName)) return SettingsValues::defaults();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return SettingsValues::defaults();
    const QByteArray bytes = file.readAll();
    // A read error also falls back to the defaults as a whole rather than using part of the file.
    if (file.error() != QFileDevice::NoError) return SettingsValues::defaults();
    // lines.size() is the index of the line being added, so only index 1, the scan folder, is
    // decoded from raw bytes.
    QStringList lines;
    for (const QByteArray& line : splitLines(bytes))
        lines << (lines.size() == ScanFolderLine ? fileNameFromBytes(line) : QString::fromUtf8(line));
    return SettingsValues::fromLines(lines);
}

bool writeSettingsFile(const QString& fileName, const SettingsValues& values)
{
    QByteArray bytes;
    const QStringList lines = values.toLines();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        bytes += i == ScanFolderLine ? fileNameToBytes(lines[i]) : lines[i].toUtf8();
        bytes += "\r\n";
    }
    // The file holds the cast password in plain text: owner only.
    return writeFileAtomically(fileName, bytes, 0600);
}
