/*
 * Writes and reads the connection logs' fixed-width timestamps and measures the time since one as
 * hh:nn:ss. The separators come from the system locale's short formats through firstSeparator.
 * logTimestamp pads every field with zeros, and readLogTimestamp reads the fields back by position
 * alone, so a timestamp reads back whatever its separators are. connectionLength builds on
 * readLogTimestamp.
 */
#include "LogTime.h"

#include <QLocale>

namespace {

// Skips letters, blanks and literal text between apostrophes; the first other character wins, e.g.
// "dd.MM.yyyy" gives '.'.
QChar firstSeparator(const QString& format, QChar fallback)
{
    bool inQuote = false;
    for (QChar c : format) {
        if (c == u'\'') inQuote = !inQuote;
        if (inQuote || c.isLetter() || c == u'\'') continue;
        if (!c.isSpace()) return c;
    }
    return fallback;
}

// Zero-padded to two digits: 7 gives "07".
QString two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

bool digitsAt(const QString& s, int from, int count)
{
    for (int i = from; i < from + count; ++i)
        if (i >= s.size() || !s[i].isDigit()) return false;
    return true;
}

}  // namespace

QChar systemDateSeparator()
{
    return firstSeparator(QLocale::system().dateFormat(QLocale::ShortFormat), u'/');
}

QChar systemTimeSeparator()
{
    return firstSeparator(QLocale::system().timeFormat(QLocale::ShortFormat), u':');
}

QString logTimestamp(const QDateTime& when, QChar dateSeparator, QChar timeSeparator)
{
    const QDate d = when.date();
    const QTime t = when.time();
    return two(d.day()) + dateSeparator + two(d.month()) + dateSeparator +
           QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')) + QStringLiteral("  ") + two(t.hour()) +
           timeSeparator + two(t.minute()) + timeSeparator + two(t.second());
}

QString logTimestamp(const QDateTime& when)
{
    return logTimestamp(when, systemDateSeparator(), systemTimeSeparator());
}

QDateTime readLogTimestamp(const QString& text)
{
    // Only digits are checked; the separator positions may hold any character.
    if (!digitsAt(text, 0, 2) || !digitsAt(text, 3, 2) || !digitsAt(text, 6, 4) || !digitsAt(text, 12, 2) ||
        !digitsAt(text, 15, 2) || !digitsAt(text, 18, 2))
        return {};
    QDate date(text.mid(6, 4).toInt(), text.mid(3, 2).toInt(), text.mid(0, 2).toInt());
    QTime time(text.mid(12, 2).toInt(), text.mid(15, 2).toInt(), text.mid(18, 2).toInt());
    if (!date.isValid() || !time.isValid()) return {};
    return QDateTime(date, time);
}

QString connectionLength(const QString& line, const QDateTime& now, QChar timeSeparator)
{
    const QDateTime from = readLogTimestamp(line);
    // A line without a valid timestamp counts as zero seconds, "00:00:00".
    qint64 seconds = from.isValid() ? from.secsTo(now) : 0;
    // A time of day: whole days dropped; a clock set back wraps like one.
    seconds %= 86400;
    // C++ keeps the sign of %: -3600 stays -3600 and becomes 82800, shown as 23:00:00.
    if (seconds < 0) seconds += 86400;
    return two(int(seconds / 3600)) + timeSeparator + two(int(seconds / 60 % 60)) + timeSeparator +
           two(int(seconds % 60));
}

QString connectionLength(const QString& line, const QDateTime& now)
{
    return connectionLength(line, now, systemTimeSeparator());
}
