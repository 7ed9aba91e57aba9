#include "FileSearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <utility>
#include <vector>

namespace {

bool sameLetter(QChar a, QChar b) { return a == b || a.toCaseFolded() == b.toCaseFolded(); }

bool wildcardMatch(QStringView name, QStringView mask)
{
    // Iterative matcher with one back-track point for the last "*".
    qsizetype n = 0, m = 0;
    qsizetype starMask = -1, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == u'*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == u'?' || sameLetter(mask[m], name[n]))) {
            ++m;
            ++n;
        } else if (starMask >= 0) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*') ++m;
    return m == mask.size();
}

using DirId = std::pair<dev_t, ino_t>;

enum class Kind { Skip, File, Folder };

// What an entry is, following a symbolic link to what it names. A link that
// leads nowhere is listed like a file, as any entry that names no folder;
// pipes, sockets and devices are no files to play and are left out.
Kind kindOf(int dirFd, const dirent* entry, DirId* id)
{
    if (entry->d_type == DT_REG) return Kind::File;
    if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return Kind::Skip;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, 0) != 0) return entry->d_type == DT_LNK ? Kind::File : Kind::Skip;
    if (S_ISDIR(st.st_mode)) {
        *id = {st.st_dev, st.st_ino};
        return Kind::Folder;
    }
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Skip;
}

void search(QStringList& list, QString folder, const QString& mask, bool everyName, std::vector<DirId>& ancestors)
{
    if (!folder.endsWith(u'/')) folder += u'/';

    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return;  // cannot be listed: as if empty
    const int dirFd = ::dirfd(dir);

    std::vector<std::pair<QString, DirId>> subfolders;
    QStringList files;
    while (const dirent* entry = ::readdir(dir)) {
        const char* raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
        DirId id{};
        const Kind kind = kindOf(dirFd, entry, &id);
        if (kind == Kind::Skip) continue;
        const QString name = QFile::decodeName(raw);
        if (kind == Kind::File) {
            if (everyName || matchesFileMask(name, mask)) files.append(name);
        } else if (raw[0] != '.') {
            subfolders.emplace_back(name, id);
        }
    }
    ::closedir(dir);

    sortFolderListing(files);
    for (const QString& name : files) list.append(folder + name);
    sortFolderListing(subfolders, [](const auto& f) { return f.first; });

    for (const auto& [path, id] : subfolders) {
        bool isAncestor = false;
        for (const DirId& a : ancestors)
            if (a == id) isAncestor = true;
        if (isAncestor) continue;
        ancestors.push_back(id);
        search(list, folder + path, mask, everyName, ancestors);
        ancestors.pop_back();
    }
}

}  // namespace

void sortFolderListing(QStringList& names) { std::stable_sort(names.begin(), names.end(), folderListingLess); }

bool matchesFileMask(const QString& name, const QString& mask)
{
    if (wildcardMatch(name, mask)) return true;
    // "x.*" also stands for "x" without any extension.
    if (mask.endsWith(QLatin1String(".*")) && !name.contains(u'.'))
        return wildcardMatch(name, QStringView(mask).chopped(2));
    return false;
}

void FindFilesRecursive(QStringList& list, const QString& folder, const QString& mask)
{
    std::vector<DirId> ancestors;
    struct stat st;
    if (::stat(QFile::encodeName(folder).constData(), &st) == 0) ancestors.push_back({st.st_dev, st.st_ino});
    const bool everyName = mask == QLatin1String("*.*") || mask == QLatin1String("*");
    search(list, folder, mask, everyName, ancestors);
}
