// Timestamps and connection lengths of the connection logs.
//
// A timestamp is "dd/mm/yyyy  hh:nn:ss" written with the system's own date and
// time separators: always 20 characters, its fields at fixed positions (day
// 1-2, month 4-5, year 7-10, hour 13-14, minutes 16-17, seconds 19-20), so it
// can be read back whatever the separators are.
#pragma once

#include <QChar>
#include <QDateTime>
#include <QString>

// The system locale's one-character date and time separators ('/' and ':'
// when the locale's formats name none).
QChar systemDateSeparator();
QChar systemTimeSeparator();

QString logTimestamp(const QDateTime& when, QChar dateSeparator, QChar timeSeparator);
QString logTimestamp(const QDateTime& when);  // with the system's separators

// The local time written at the fixed positions of a timestamp (milliseconds
// 0); an invalid QDateTime when the text holds no valid timestamp there.
QDateTime readLogTimestamp(const QString& text);

// The time from the timestamp at the start of line to now, as a time of day
// "hh:nn:ss" (whole days dropped: 25 hours show as 01:00:00).
QString connectionLength(const QString& line, const QDateTime& now, QChar timeSeparator);
QString connectionLength(const QString& line, const QDateTime& now);
