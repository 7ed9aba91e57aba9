/*
 * Keeps the server broadcast's client log lines. A connect adds its line to the log and to
 * clients, the list of those still connected; a disconnect measures its length from the matching
 * connect line and removes it. At a stop, closeOut turns every remaining connect line into a
 * disconnect line, and writeOut appends the log to its file.
 */
#include "server_broadcast/ClientLog.h"

#include <QFile>

#include "ui/ErrorDisplay.h"
#include "ui/StringList.h"
#include "ui/TextFile.h"
#include "util/LogTime.h"
#include "util/PosFrom.h"

namespace client_log {

namespace {

const QString kIp = QStringLiteral("   IP=");

QString disconnectLine(const QDateTime& now, const QString& address, const QString& connectLine)
{
    return logTimestamp(now) + kIp + address + QStringLiteral("  Disconnected. Connection Length = ") +
           connectionLength(connectLine, now);
}

}  // namespace

QString connectLine(const QDateTime& now, const QString& address)
{
    return logTimestamp(now) + kIp + address + QStringLiteral("  Connected.");
}

void clientConnected(StringList& log, StringList& clients, const QString& address, const QDateTime& now)
{
    const QString line = connectLine(now, address);
    log.add(line);
    clients.add(line);
}

void clientDisconnected(StringList& log, StringList& clients, const QString& address, const QDateTime& now)
{
    // Newest first, so a client that reconnected is matched with its latest connect line; only one
    // entry is used and removed.
    for (int i = clients.count() - 1; i >= 0; --i) {
        if (!clients.at(i).contains(address, Qt::CaseSensitive)) continue;
        log.add(disconnectLine(now, address, clients.at(i)));
        clients.removeAt(i);
        return;
    }
    log.add(logTimestamp(now) + kIp + address + QStringLiteral("  Disconnected."));
}

void closeOut(StringList& log, StringList& clients, const QDateTime& now)
{
    for (int i = 0; i < clients.count(); ++i) {
        const QString& line = clients.at(i);
        // The address runs from position 27 to the first blank after it.
        const int end = PosFrom(QStringLiteral(" "), line, 28);
        // Index 26, counted from 0, is position 27; a blank at position 35 gives an 8-character
        // address, and with no blank the line's rest is taken.
        const QString address = end > 0 ? line.mid(26, end - 27) : line.mid(26);
        log.add(disconnectLine(now, address, line));
    }
    clients.clear();
}

void writeOut(StringList& log, const QString& fileName)
{
    // Checked before the append, which creates a missing file, so that the error says open or
    // create correctly.
    const bool existed = QFile::exists(fileName);
    if (!appendTextLines(fileName, log.lines())) {
        if (existed) throwCannotOpen(fileName);
        throwCannotCreate(fileName);
    }
    // Reached only after a successful append, so a failed write keeps the lines.
    log.clear();
}

}  // namespace client_log
