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

// Whether the bytes are a text file that can be a play list: before its
// first NUL byte no control character other than TAB, LF, VT, FF and CR,
// and after it nothing but more NUL bytes (padding). A program, an image
// or a sound file fails at once; so does UTF-16 text, which would read as
// one garbled entry.
bool isPlayListText(const QByteArray& bytes);

// Reads the file's entries; UserError "Cannot open file %s" when it cannot be
// opened or read, and "Cannot open file %s (not a text file)" when its bytes
// are no text (isPlayListText): nothing is loaded from it.
QStringList readPlayList(const QString& fileName);

// Writes the lines as the file's whole content, replacing an existing file
// without asking; UserError "Cannot create file %s" when it cannot be written.
// A failed write leaves an existing file as it was.
void writePlayList(const QString& fileName, const QStringList& lines);
