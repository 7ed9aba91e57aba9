// File names as bytes.
//
// Linux file names are byte strings; most are UTF-8, but a name made on
// another system (Latin-1 "Caf\xE9.mp3") need not be. The program keeps every
// path byte-exact from where it reads it (a folder listing, an m3u file, the
// open dialog) to where it opens it (the engine, a file): bytes that are not
// valid UTF-8 are carried inside the QString as the lone surrogates
// U+DC80..U+DCFF, one per byte, and turned back into the same bytes when the
// name is used. Only what is shown on screen turns them into U+FFFD.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The name's bytes as a QString: valid UTF-8 decoded, every other byte b kept
// as U+DC00 + b.
QString fileNameFromBytes(QByteArrayView bytes);

// The bytes the QString came from: the inverse of fileNameFromBytes for every
// text it returns; other text is encoded as UTF-8.
QByteArray fileNameToBytes(const QString& name);

// The text to show: kept bytes become U+FFFD.
QString shownFileName(const QString& name);

// The byte-exact name of a path that came back from Qt already decoded (a
// file dialog's answer): Qt shows every byte that is not valid UTF-8 as
// U+FFFD, which names no file. Each part of the path holding U+FFFD is looked
// up in its folder among the entries that Qt decodes to the same text; a part
// that is found nowhere (a name typed for a new file) stays as it is.
QString fileNameFromDecoded(const QString& decodedPath);

// Whether the name (its bytes) names a folder, following links.
bool fileNameIsFolder(const QString& name);
