// Name parts of a play list entry's full file name.
#pragma once

#include <QString>

// The part after the last "/", extension included ("/music/x.y.ogg" gives
// "x.y.ogg"); the whole text when it holds no "/".
QString displayName(const QString& path);

// The name without its extension: everything from its last "." on is left
// out ("x.y.ogg" gives "x.y"); a name without "." stays whole.
QString withoutExtension(const QString& name);

// The extension of the path's name part from its last ".", dot included;
// empty when the name part has no ".".
QString extensionOf(const QString& path);

// The folder of a full file name: the path without its last element. The
// root keeps its "/" ("/x.mp3" gives "/").
QString folderOf(const QString& path);

// folder and name joined by exactly one "/" (none added when folder already
// ends in "/").
QString joinPath(const QString& folder, const QString& name);

// Letters A to Z turned to lower case, everything else as it is.
QString asciiLower(const QString& text);
