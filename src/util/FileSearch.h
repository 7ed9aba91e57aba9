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

// Orders the names of one folder as a folder listing shows them: by name,
// letter case ignored (then case-sensitively, so the order is total). The
// order a Linux file system hands out is arbitrary (hash order on ext4), and
// tracks of a folder are expected in name order.
void sortFolderListing(QStringList& names);
template <typename T, typename Name>
void sortFolderListing(std::vector<T>& items, Name name);

#include <algorithm>
#include <vector>

inline bool folderListingLess(const QString& a, const QString& b)
{
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

template <typename T, typename Name>
void sortFolderListing(std::vector<T>& items, Name name)
{
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return folderListingLess(name(a), name(b)); });
}
