/*
 * Parses a cast server's statistics replies by tag positions from PosFrom, which is 1-based and
 * gives 0 when a tag is missing, with copy taking the same 1-based ranges. countBetween turns the
 * text between two tags into a count, shoutcastListeners walks HOSTNAME and UID pairs into cleaned
 * identities, and compareListeners diffs those against the known list, logging connects and
 * disconnects before replacing it.
 */
#include "cast_broadcast/ListenerStats.h"

#include "ui/StringList.h"
#include "util/LogTime.h"
#include "util/PosFrom.h"

namespace ListenerStats {

namespace {

// A plain decimal integer: an optional sign and digits, nothing else, within
// 32 bits.
bool decimalValue(const QString& text, int& value)
{
    qsizetype i = 0;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+')) ++i;
    if (i == text.size()) return false;
    for (qsizetype k = i; k < text.size(); ++k)
        if (text.at(k) < u'0' || text.at(k) > u'9') return false;
    // More than ten digits cannot fit in 32 bits, so such text is refused before conversion; ten
    // digits such as "9999999999" can still overflow, which the range check below catches.
    if (text.size() - i > 10) return false;
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok || v < INT_MIN || v > INT_MAX) return false;
    value = int(v);
    return true;
}

// Copy(text, from, count) with 1-based from: empty for a count of 0 or less.
QString copy(const QString& text, int from, int count)
{
    if (count <= 0 || from < 1) return {};
    return text.mid(from - 1, count);
}

QString cleanField(const QString& text)
{
    QString out;
    out.reserve(qMin<qsizetype>(text.size(), MaxFieldLength));
    for (QChar c : text) {
        // Characters below 0x20 and DEL are dropped, and the length limit counts only kept
        // characters.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) continue;
        out += c;
        if (out.size() >= MaxFieldLength) break;
    }
    return out;
}

bool containsIgnoringCase(const QStringList& list, const QString& s)
{
    for (const QString& x : list)
        if (x.compare(s, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace

int countBetween(const QString& reply, const QString& open, const QString& close)
{
    const int p = PosFrom(open, reply, 1);
    if (p == 0) return 0;
    const int q = PosFrom(close, reply, 1);
    // Example: "<Listeners>3</Listeners>" gives p = 1, start = 12, q = 13, so copy takes one
    // character, "3". With the close tag missing, q = 0 makes the count negative, copy returns
    // empty and the result is -1.
    const int start = p + int(open.size());
    int value = 0;
    return decimalValue(copy(reply, start, q - start), value) ? value : -1;
}

QString identity(const QString& host, const QString& id) { return host + QStringLiteral("  UID=") + id; }

QStringList shoutcastListeners(const QString& reply, int count)
{
    static const QString hostOpen = QStringLiteral("<HOSTNAME>"), hostClose = QStringLiteral("</HOSTNAME>");
    static const QString idOpen = QStringLiteral("<UID>"), idClose = QStringLiteral("</UID>");
    QStringList out;
    int start = 1;
    for (int pass = 0; pass < count; ++pass) {
        const int hostStart = PosFrom(hostOpen, reply, start);
        const int hostEnd = PosFrom(hostClose, reply, start);
        const int idStart = PosFrom(idOpen, reply, start);
        const int idEnd = PosFrom(idClose, reply, start);
        // Fewer elements than the count: what is left holds no listener.
        if (hostStart == 0 || hostEnd == 0 || idStart == 0 || idEnd == 0) break;
        // 10 and 5 are the lengths of "<HOSTNAME>" and "<UID>", so the copies start just after
        // each opening tag.
        const QString host = copy(reply, hostStart + 10, hostEnd - (hostStart + 10));
        const QString id = copy(reply, idStart + 5, idEnd - (idStart + 5));
        out.append(identity(cleanField(host), cleanField(id)));
        // 6 is the length of "</UID>": the next pass searches after this listener's closing tag.
        start = idEnd + 6;
    }
    return out;
}

QString connectLine(const QString& timestamp, const QString& identity)
{
    return timestamp + QStringLiteral("   IP=") + identity + QStringLiteral("  Connected");
}

QString disconnectLine(const QString& timestamp, const QString& identity, const QString& length)
{
    return timestamp + QStringLiteral("   IP=") + identity + QStringLiteral("  Disconnected. Connection Length = ") +
           length;
}

QString shortDisconnectLine(const QString& timestamp, const QString& identity)
{
    return timestamp + QStringLiteral("   IP=") + identity + QStringLiteral("  Disconnected");
}

void compareListeners(const QStringList& current, StringList& known, StringList& log, const QDateTime& now)
{
    for (const QString& who : current)
        if (!containsIgnoringCase(known.lines(), who)) log.add(connectLine(logTimestamp(now), who));

    const QStringList before = known.lines();
    for (const QString& who : before) {
        if (containsIgnoringCase(current, who)) continue;
        // The newest log line that contains the identity, searched from the end, gives
        // connectionLength its starting line; without one, the short disconnect line is written.
        int hit = -1;
        for (int i = log.count() - 1; i >= 0; --i)
            if (log.at(i).contains(who)) {
                hit = i;
                break;
            }
        if (hit >= 0)
            log.add(disconnectLine(logTimestamp(now), who, connectionLength(log.at(hit), now)));
        else
            log.add(shortDisconnectLine(logTimestamp(now), who));
    }

    known.clear();
    for (const QString& who : current) known.add(who);
}

}  // namespace ListenerStats
