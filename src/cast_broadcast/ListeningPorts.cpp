/*
 * Reads /proc/net/tcp and tcp6 after their heading line, looking for a socket in state 0A whose
 * local address ends in the port in hex; an unreadable table is skipped, so with neither readable
 * the answer is false.
 */
#include "cast_broadcast/ListeningPorts.h"

#include <QByteArray>
#include <QFile>
#include <QList>

bool listensHere(int port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) continue;
        f.readLine();  // the heading
        for (QByteArray line = f.readLine(); !line.isEmpty(); line = f.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 4 || fields[3] != "0A") continue;  // LISTEN
            const QByteArray local = fields[1];
            bool ok = false;
            if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok) return true;
        }
    }
    return false;
}
