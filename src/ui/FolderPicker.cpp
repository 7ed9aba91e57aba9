/*
 * Opens the folder chooser at the caller's folder, or with no pre-selection when that is not a
 * folder, and writes back the confirmed path.
 */
#include "FolderPicker.h"

#include "ui/Dialogs.h"
#include "util/FileNames.h"

bool BrowseForFolder(Dialogs& dialogs, QWidget* owner, const QString& title, QString& folder)
{
    if (folder.isEmpty() || !fileNameIsFolder(folder)) folder.clear();

    std::optional<QString> chosen = dialogs.chooseFolder(owner, title, folder);
    if (!chosen || chosen->isEmpty()) return false;

    QString path = *chosen;
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    folder = path;
    return true;
}
