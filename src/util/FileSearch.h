// Recursive file search over a folder tree.
#pragma once

#include <QString>
#include <QStringList>

// Appends to list (not cleared first) the full names of the files in folder
// and in every folder below it whose names match mask. A folder's own files
// come first, in the order the file system lists them, then its subfolders,
// depth first. Folders whose name begins with "." are not entered, at any
// depth (the starting folder itself is always searched); files whose name
// begins with "." are taken like any other. A folder that cannot be listed
// counts as empty. A folder reached again through a symbolic link while it is
// still being searched (a link back to an ancestor) is not entered again.
// Nothing is sorted or de-duplicated.
void FindFilesRecursive(QStringList& list, const QString& folder, const QString& mask);

// The wildcard match of file names: "*" stands for any run of characters,
// "?" for one character, letter case does not matter, and a mask ending in
// ".*" also matches names without a dot ("*.*" matches every name).
bool matchesFileMask(const QString& name, const QString& mask);
