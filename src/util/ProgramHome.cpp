/*
 * Decides where the program keeps the files it writes. A program folder that is writable and has
 * no installed marker is portable, and so is any folder when no data location is known; otherwise
 * the home is the user's data folder. makePrivateFolder creates a folder, and any missing parents
 * first, with owner-only permissions.
 */
#include "util/ProgramHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

QString orvaneDataFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return QString();
    return base + QStringLiteral("/Orvane");
}

bool isPortableProgramFolder(const QString& installFolder)
{
    if (QFileInfo::exists(installFolder + u'/' + QString::fromLatin1(kInstalledMarker)))
        return false;
    // access() asks the kernel, so read-only mounts and ACLs count too.
    return ::access(QFile::encodeName(installFolder).constData(), W_OK | X_OK) == 0;
}

ProgramFolders chooseProgramFolders(const QString& installFolder, const QString& dataFolder)
{
    ProgramFolders f;
    f.install = installFolder;
    // An empty dataFolder, meaning there is no writable data location, forces the portable layout
    // even in an installed folder.
    f.portable = isPortableProgramFolder(installFolder) || dataFolder.isEmpty();
    f.home = f.portable ? installFolder : dataFolder;
    return f;
}

bool makePrivateFolder(const QString& folder)
{
    if (QFileInfo(folder).isDir())
        return true;
    const QString parent = QFileInfo(folder).absolutePath();
    // The recursion stops at the root, whose absolutePath is itself. mkdir's own result is
    // ignored: a folder that another process made in the meantime still counts, because only isDir
    // decides.
    if (parent != folder && !makePrivateFolder(parent))
        return false;
    QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return QFileInfo(folder).isDir();
}
