/*
 * Keeps loudness measurements in a map keyed by path, behind one mutex, and reads and writes them
 * as the tab-separated text file. Each find hit and each insert stamps its entry with a rising use
 * counter. trimLocked runs after every insert and load and drops the lowest stamps once the map
 * holds more than kMaxEntries. save writes the lines in stamp order, and load numbers them again
 * in file order, so recency survives a save and a load.
 */
#include "LoudnessCache.h"

#include <sys/stat.h>

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr const char* kHeader = "# Orvane loudness cache 1";

// Two decimals in fixed notation, whatever the locale: -16.237 becomes "-16.24". Only negative
// infinity becomes the "-inf" token that parseNumber reads back.
QByteArray number(double v)
{
    if (std::isinf(v) && v < 0) return "-inf";
    return QByteArray::number(v, 'f', 2);
}

std::optional<double> parseNumber(const QByteArray& text)
{
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<FileKey> FileKey::of(const QByteArray& path)
{
    struct stat st {};
    // stat follows a link to its target. A folder or any other file that is not regular gets no
    // key, so it is never measured or cached.
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileKey k;
    k.path = path;
    k.size = qint64(st.st_size);
    k.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return k;
}

std::optional<audio::TrackLoudness> LoudnessCache::find(const FileKey& key)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key.path);
    // A path whose size or time differs is a miss, but its stale entry stays until insert
    // overwrites it or a trim drops it. A hit stamps the entry again, so files still in use
    // survive trimming.
    if (it == entries_.end() || it->second.size != key.size || it->second.mtimeNs != key.mtimeNs) return std::nullopt;
    it->second.lastUse = ++useCounter_;
    return it->second.loudness;
}

void LoudnessCache::insert(const FileKey& key, const audio::TrackLoudness& loudness)
{
    std::lock_guard lock(mutex_);
    entries_[key.path] = Entry{key.size, key.mtimeNs, loudness, ++useCounter_};
    trimLocked();
}

int LoudnessCache::size()
{
    std::lock_guard lock(mutex_);
    return int(entries_.size());
}

void LoudnessCache::trimLocked()
{
    // Sorted oldest stamp first, the first size - kMaxEntries go. With 20003 entries, the three
    // least recently used are dropped. Each stamp comes from a fresh increment, so no two are
    // equal.
    if (int(entries_.size()) <= kMaxEntries) return;
    std::vector<std::pair<std::uint64_t, QByteArray>> byUse;
    byUse.reserve(entries_.size());
    for (auto& [path, e] : entries_) byUse.emplace_back(e.lastUse, path);
    std::sort(byUse.begin(), byUse.end());
    const std::size_t drop = entries_.size() - kMaxEntries;
    for (std::size_t i = 0; i < drop; ++i) entries_.erase(byUse[i].second);
}

bool LoudnessCache::load(const QString& file)
{
    QFile f(file);
    if (!f.exists()) {
        std::lock_guard lock(mutex_);
        entries_.clear();
        return true;
    }
    if (!f.open(QIODevice::ReadOnly)) return false;
    std::map<QByteArray, Entry> loaded;
    std::uint64_t use = 0;
    bool first = true;
    while (!f.atEnd()) {
        QByteArray line = f.readLine(kMaxLineBytes + 1);
        // A chunk that ends without a newline while more data follows is an overlong line. A last
        // line that has no newline at the very end of the file is still parsed.
        if (!line.endsWith('\n') && !f.atEnd()) {
            // An overlong line: skipped with the rest of it.
            while (!f.atEnd() && !line.endsWith('\n')) line = f.readLine(kMaxLineBytes + 1);
            if (first) return true;
            continue;
        }
        line = line.trimmed();
        if (first) {
            first = false;
            if (line != kHeader) return true;  // not ours, or another version: start afresh
            continue;
        }
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 6) continue;
        const auto lufs = parseNumber(fields[0]);
        const auto peak = parseNumber(fields[1]);
        const auto seconds = parseNumber(fields[2]);
        bool okSize = false, okTime = false;
        const qint64 size = fields[3].toLongLong(&okSize);
        const qint64 mtime = fields[4].toLongLong(&okTime);
        const QByteArray path = QByteArray::fromPercentEncoding(fields[5]);
        if (!lufs || !peak || !seconds || !okSize || !okTime || size < 0 || path.isEmpty()) continue;
        loaded[path] = Entry{size, mtime, audio::TrackLoudness{*lufs, *peak, *seconds}, ++use};
        // Reading stops one entry past the cap, and trimLocked then cuts the map back to
        // kMaxEntries.
        if (int(loaded.size()) > kMaxEntries) break;
    }
    std::lock_guard lock(mutex_);
    entries_ = std::move(loaded);
    useCounter_ = use;
    trimLocked();
    return true;
}

bool LoudnessCache::save(const QString& file)
{
    std::vector<std::pair<std::uint64_t, QByteArray>> lines;
    {
        std::lock_guard lock(mutex_);
        lines.reserve(entries_.size());
        for (auto& [path, e] : entries_) {
            QByteArray line = number(e.loudness.integratedLufs) + '\t' + number(e.loudness.truePeakDbtp) + '\t' +
                              number(e.loudness.seconds) + '\t' + QByteArray::number(e.size) + '\t' +
                              QByteArray::number(e.mtimeNs) + '\t' + path.toPercentEncoding("/") + '\n';
            lines.emplace_back(e.lastUse, std::move(line));
        }
    }
    // The sort runs after the lock is released. The file then lists entries oldest first, and load
    // rebuilds the same recency order from it.
    std::sort(lines.begin(), lines.end());
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(kHeader);
    f.write("\n");
    for (auto& [use, line] : lines) f.write(line);
    return f.commit();
}
