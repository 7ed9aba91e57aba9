#include "FileSearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <QFile>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/FileNames.h"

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

struct DirIdHash {
    size_t operator()(const DirId& id) const noexcept
    {
        return std::hash<unsigned long long>()((static_cast<unsigned long long>(id.first) << 40) ^ id.second);
    }
};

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

// The file system types of the mounted devices, from /proc/self/mountinfo
// (empty where it cannot be read). Lines read
// "id parent major:minor root mountpoint options [tags] - type source options".
std::unordered_map<dev_t, QByteArray> mountedTypes()
{
    std::unordered_map<dev_t, QByteArray> types;
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) return types;
    // A plain read to the end: the file reports size 0.
    const QByteArray all = file.readAll();
    for (const QByteArray& line : all.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3) continue;
        const qsizetype dash = fields.indexOf("-");
        if (dash < 0 || dash + 1 >= fields.size()) continue;
        const QList<QByteArray> numbers = fields.at(2).split(':');
        if (numbers.size() != 2) continue;
        types[makedev(numbers.at(0).toUInt(), numbers.at(1).toUInt())] = fields.at(dash + 1);
    }
    return types;
}

struct Search {
    Search(const std::function<bool(const QString&)>& take, FileSearchControl* control) : take(take), control(control)
    {
    }

    const std::function<bool(const QString&)>& take;
    FileSearchControl* control;
    std::unordered_set<DirId, DirIdHash> visited;
    std::unordered_map<dev_t, QByteArray> types = mountedTypes();
    std::unordered_map<dev_t, bool> pseudo;  // by device, once looked up

    bool stopped() const { return control && control->stop.load(std::memory_order_relaxed); }

    // Whether the folder (on device dev) lies on a pseudo file system.
    bool isPseudo(const QByteArray& path, dev_t dev)
    {
        if (auto it = pseudo.find(dev); it != pseudo.end()) return it->second;
        bool result = false;
        if (auto it = types.find(dev); it != types.end()) {
            result = isPseudoFileSystemType(it->second);
        } else {
            struct statfs fs;
            result = ::statfs(path.constData(), &fs) == 0 && isPseudoFileSystemMagic(static_cast<unsigned long>(fs.f_type));
        }
        pseudo.emplace(dev, result);
        return result;
    }

    void run(QStringList& list, QString folder, dev_t folderDev)
    {
        if (!folder.endsWith(u'/')) folder += u'/';
        const QByteArray folderBytes = fileNameToBytes(folder);

        DIR* dir = ::opendir(folderBytes.constData());
        if (!dir) return;  // cannot be listed: as if empty
        const int dirFd = ::dirfd(dir);

        std::vector<std::pair<QString, DirId>> subfolders;
        QStringList files;
        while (const dirent* entry = ::readdir(dir)) {
            if (stopped()) break;
            const char* raw = entry->d_name;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
            DirId id{};
            const Kind kind = kindOf(dirFd, entry, &id);
            if (kind == Kind::Skip) continue;
            const QString name = fileNameFromBytes(raw);
            if (kind == Kind::File) {
                if (take(name)) files.append(name);
            } else if (raw[0] != '.') {
                // Another device below this folder: a mount point, entered
                // only when it holds a real file system.
                if (id.first != folderDev && isPseudo(folderBytes + raw, id.first)) continue;
                subfolders.emplace_back(name, id);
            }
        }
        ::closedir(dir);

        sortFolderListing(files);
        for (const QString& name : files) list.append(folder + name);
        if (control) control->taken.fetch_add(files.size(), std::memory_order_relaxed);
        sortFolderListing(subfolders, [](const auto& f) { return f.first; });

        for (const auto& [name, id] : subfolders) {
            if (stopped()) return;
            // Searched already, or on its way (a link back to an ancestor).
            if (!visited.insert(id).second) continue;
            run(list, folder + name, id.first);
        }
    }
};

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
    const bool everyName = mask == QLatin1String("*.*") || mask == QLatin1String("*");
    FindFilesRecursive(
        list, folder, [&](const QString& name) { return everyName || matchesFileMask(name, mask); }, nullptr);
}

void FindFilesRecursive(QStringList& list, const QString& folder, const std::function<bool(const QString&)>& take,
                        FileSearchControl* control)
{
    Search search(take, control);
    struct stat st;
    const QByteArray bytes = fileNameToBytes(folder);
    if (::stat(bytes.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A starting folder on a pseudo file system (/sys, /proc) holds nothing.
    if (search.isPseudo(bytes, st.st_dev)) return;
    search.visited.insert({st.st_dev, st.st_ino});
    search.run(list, folder, st.st_dev);
}

bool isPseudoFileSystemMagic(unsigned long magic)
{
    switch (magic) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
    case HUGETLBFS_MAGIC:
    case BINFMTFS_MAGIC:
    case AUTOFS_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case NSFS_MAGIC:
    case RDTGROUP_SUPER_MAGIC:
    case USBDEVICE_SUPER_MAGIC:
        return true;
    default:
        // devtmpfs reports the magic of tmpfs and is told apart only by its
        // name (isPseudoFileSystemType).
        return false;
    }
}

bool isPseudoFileSystemType(QByteArrayView type)
{
    static constexpr const char* kTypes[] = {
        "proc",    "sysfs",   "devtmpfs", "devpts",   "cgroup",      "cgroup2", "debugfs", "tracefs",
        "securityfs", "pstore", "bpf",    "configfs", "fusectl",     "mqueue",  "hugetlbfs", "binfmt_misc",
        "autofs",  "efivarfs", "selinuxfs", "smackfs", "nsfs",       "resctrl", "usbfs",   "rpc_pipefs",
        "nfsd",    "fuse.gvfsd-fuse", "fuse.portal"};
    for (const char* t : kTypes)
        if (type == QByteArrayView(t)) return true;
    return false;
}
