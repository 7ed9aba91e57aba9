/*
 * String helpers that split a slash-separated file name into its folder, name and extension, join
 * a folder and a name, and lower-case ASCII letters.
 */
#include "TrackNames.h"

QString displayName(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

QString withoutExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name : name.left(dot);
}

QString extensionOf(const QString& path)
{
    const QString name = displayName(path);
    const qsizetype dot = name.lastIndexOf(u'.');
    // The dot is looked for in the name part only, so "/a.b/c" has no extension.
    return dot < 0 ? QString() : name.mid(dot);
}

QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    // A path without "/" has no folder: "x.mp3" gives an empty text.
    if (slash < 0) return QString();
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(u'/')) return folder + name;
    return folder + u'/' + name;
}

QString asciiLower(const QString& text)
{
    // Letters outside A..Z, "É" among them, stay as they are, unlike with QString::toLower.
    QString out = text;
    for (QChar& c : out)
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    return out;
}
