// m3u play list files as the program reads and writes them: plain text, one
// file name per line, "#" lines are comments, nothing trimmed or resolved.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The entries of an m3u text, in file order. CR LF, a lone LF and a lone CR
// all end a line; a last line without a line end counts; the first NUL byte
// ends the text. Lines whose first character is "#" are left out, every other
// line is taken exactly as written (a blank line is an empty entry). A UTF-8
// byte-order mark at the start is dropped. Entries are file names kept
// byte-exact (util/FileNames.h).
QStringList parsePlayList(const QByteArray& bytes);

// The bytes of an m3u file holding the lines: each followed by CR LF, no
// header, no byte-order mark; an empty list gives no bytes at all. Each line
// is written as the bytes it was read from (fileNameToBytes).
QByteArray playListBytes(const QStringList& lines);

// Reads the file's entries; UserError "Cannot open file %s" when it cannot be
// opened or read.
QStringList readPlayList(const QString& fileName);

// Writes the lines as the file's whole content, replacing an existing file
// without asking; UserError "Cannot create file %s" when it cannot be written.
// A failed write leaves an existing file as it was.
void writePlayList(const QString& fileName, const QStringList& lines);
