// Whole-file text as the program keeps it: 8-bit lines (UTF-8 here) that end
// with CR LF on writing; CR LF, a lone LF or a lone CR end a line on reading.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Splits bytes into lines. A last line without a line end counts; nothing
// after the last line end makes an extra empty line. With stopAtNul, the
// first NUL byte ends the text.
QList<QByteArray> splitLines(const QByteArray& bytes, bool stopAtNul = false);

// The file's lines, or nothing when it cannot be opened or read.
std::optional<QStringList> readTextLines(const QString& fileName, bool stopAtNul = false);

// Each line followed by CR LF.
QByteArray joinLines(const QStringList& lines);

// Writes the whole file at once: a temporary file in the same folder,
// flushed, then renamed over the old one, so that a crash or a full disk never
// leaves half a file. mode sets the new file's permission bits. False when
// the file could not be written; the old file then stays as it was.
bool writeFileAtomically(const QString& fileName, const QByteArray& bytes, unsigned mode = 0644);

// Appends the lines (each with CR LF) to the file, creating it when missing.
bool appendTextLines(const QString& fileName, const QStringList& lines);
