// Recursive file search over a folder tree.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

// Appends to list (not cleared first) the full names of the files in folder
// and in every folder below it whose names match mask. A folder's own files
// come first, in name order (sortFolderListing), then its subfolders, depth
// first. Folders whose name begins with "." are not entered, at any depth
// (the starting folder itself is always searched); files whose name begins
// with "." are taken like any other. A folder that cannot be listed counts as
// empty. Every folder is searched once at most, however many links lead to
// it (a folder is known by its device and inode), and folders of pseudo file
// systems (/proc, /sys, /dev/pts and their kind) are not entered at all.
// Names are kept byte-exact (util/FileNames.h).
void FindFilesRecursive(QStringList& list, const QString& folder, const QString& mask);

// What a running search shares with another thread: a request to stop (the
// search then ends soon, keeping what it has taken) and the count of names
// taken so far.
struct FileSearchControl {
    std::atomic<bool> stop{false};
    std::atomic<qsizetype> taken{0};
};

// The same search, taking the files for which take(name) is true, where name
// is the file's own name (no folder). control may be null.
void FindFilesRecursive(QStringList& list, const QString& folder, const std::function<bool(const QString&)>& take,
                        FileSearchControl* control);

// Whether a file system, told by its statfs f_type or by its type name as
// /proc/self/mountinfo gives it, is a pseudo file system that holds no files
// to search (proc, sysfs, devpts, cgroup, debugfs, tracefs and the like).
bool isPseudoFileSystemMagic(unsigned long magic);
bool isPseudoFileSystemType(QByteArrayView type);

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
