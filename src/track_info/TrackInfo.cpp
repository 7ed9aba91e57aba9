/*
 * Gives each track a gain toward a target loudness and a title from its tags, without making
 * callers wait for a measurement. gainFor, titleFor and lookAhead put paths at the front of a
 * bounded queue. The worker thread started in the constructor loads the cache file, then takes
 * paths from the queue, reads their tags and measures them. It remembers failures and saves the
 * cache every kSaveEvery measurements and whenever the queue drains. mutex_ guards the queue,
 * tags, failure set and worker flags that both sides touch.
 */
#include "TrackInfo.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "audio/tags/TrackTags.h"
#include "util/FileNames.h"

namespace {

// Tags kept in memory at most (a title is small; a long list read ahead for
// days stays bounded).
constexpr std::size_t kMaxTagEntries = 2000;
// The cache file is written after this many new measurements, and whenever
// the worker runs out of work.
constexpr int kSaveEvery = 10;

// Ties a failure to one state of the file: a.mp3 of 1000 bytes at time 5 gives "a.mp3|1000|5", so
// a changed file gets a new key and is tried again.
QByteArray failKey(const FileKey& k)
{
    return k.path + '|' + QByteArray::number(k.size) + '|' + QByteArray::number(k.mtimeNs);
}

}  // namespace

TrackInfo::TrackInfo(audio::AudioLibrary& audio, QString cacheFile) : audio_(audio), cacheFile_(std::move(cacheFile))
{
    // Started in the body, after every member is built, since the loop at once uses the cache, the
    // queue and the flags.
    worker_ = std::thread([this] { workerLoop(); });
}

TrackInfo::~TrackInfo()
{
    // stop_ is set before the wake-up so the wait's predicate sees it. measureLoudness watches the
    // same flag and gives up early.
    stop_ = true;
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void TrackInfo::setEvenLoudness(bool on) { evenLoudness_ = on; }
void TrackInfo::setTagTitles(bool on) { tagTitles_ = on; }

void TrackInfo::setTargetLufs(double lufs)
{
    if (std::isnan(lufs)) return;
    targetLufs_ = std::clamp(lufs, kMinTargetLufs, kMaxTargetLufs);
}

std::optional<double> TrackInfo::parseTarget(const QString& text)
{
    // Takes an optional sign, one to three whole digits, an optional fraction and an optional LUFS
    // in any case. "-23 lufs" gives -23, while "-3" matches but is out of range.
    static const QRegularExpression re(QStringLiteral("^\\s*([-+]?\\d{1,3}(?:\\.\\d+)?)\\s*(?:LUFS)?\\s*$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const double v = m.captured(1).toDouble(&ok);
    if (!ok || v < kMinTargetLufs || v > kMaxTargetLufs) return std::nullopt;
    return v;
}

double TrackInfo::gainDb(const audio::TrackLoudness& loudness, double targetLufs, double ceilingDbtp)
{
    if (!std::isfinite(loudness.integratedLufs)) return 0.0;  // silence: nothing to bring up
    // Target -16, loudness -20, true peak -2 dBTP: the raw 4 dB is cut to the ceiling -1 minus -2,
    // which is 1 dB. A track with no finite peak keeps the raw gain.
    double gain = targetLufs - loudness.integratedLufs;
    if (std::isfinite(loudness.truePeakDbtp)) gain = std::min(gain, ceilingDbtp - loudness.truePeakDbtp);
    return gain;
}

float TrackInfo::gainFor(const QString& path)
{
    if (!evenLoudness_) return 1.0f;
    const auto key = FileKey::of(fileNameToBytes(path));
    if (!key) return 1.0f;
    const auto loudness = cache_.find(*key);
    if (!loudness) {
        // Not measured yet: unity now, measured for next time.
        enqueueFront(key->path);
        return 1.0f;
    }
    const double db = gainDb(*loudness, targetLufs_);
    // The engine takes at most +60 dB; a track that would need more is
    // near-silence, left as it is.
    if (db > 60.0) return 1.0f;
    return float(std::pow(10.0, db / 20.0));
}

QString TrackInfo::readTitle(const FileKey& key)
{
    const auto tags = audio::readTrackTags(key.path.constData());
    return tags ? QString::fromUtf8(audio::tagTitle(*tags)) : QString();
}

QString TrackInfo::titleFor(const QString& path)
{
    if (!tagTitles_) return {};
    const auto key = FileKey::of(fileNameToBytes(path));
    if (!key) return {};
    {
        std::lock_guard lock(mutex_);
        auto it = tags_.find(key->path);
        // The stored key must match the file's current size and time, so a file whose tags were
        // edited is read again.
        if (it != tags_.end() && it->second.key == *key) return it->second.title;
    }
    const QString title = readTitle(*key);
    std::lock_guard lock(mutex_);
    // At the cap the whole map is emptied rather than one entry evicted, and titles are read again
    // as they are asked for.
    if (tags_.size() >= kMaxTagEntries) tags_.clear();
    tags_[key->path] = Tags{*key, title};
    return title;
}

void TrackInfo::lookAhead(const QStringList& paths)
{
    if (!evenLoudness_ && !tagTitles_) return;
    const int n = std::min<int>(int(paths.size()), kLookAheadEntries);
    // Front of the queue in list order: the first of them is measured first.
    for (int i = n - 1; i >= 0; --i) enqueueFront(fileNameToBytes(paths[i]));
}

void TrackInfo::enqueueFront(const QByteArray& path)
{
    if (path.isEmpty()) return;
    {
        std::lock_guard lock(mutex_);
        // A path already queued moves to the front instead of appearing twice. Past kMaxQueued,
        // the back of the queue, the longest-waiting request, is dropped.
        queue_.erase(std::remove(queue_.begin(), queue_.end(), path), queue_.end());
        queue_.push_front(path);
        while (int(queue_.size()) > kMaxQueued) queue_.pop_back();
    }
    cv_.notify_all();
}

std::optional<audio::TrackLoudness> TrackInfo::loudnessOf(const QString& path)
{
    const auto key = FileKey::of(fileNameToBytes(path));
    if (!key) return std::nullopt;
    return cache_.find(*key);
}

bool TrackInfo::idle()
{
    std::lock_guard lock(mutex_);
    // Not idle until the cache has loaded, so a caller waiting for idle cannot mistake the empty
    // queue before loading for finished work.
    return cacheLoaded_ && queue_.empty() && !busy_;
}

void TrackInfo::workerLoop()
{
    // Measuring is background work: the broadcasts' threads come first on a
    // busy machine (a thread's own nice value on Linux).
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
    if (!cacheFile_.isEmpty()) cache_.load(cacheFile_);
    {
        std::lock_guard lock(mutex_);
        cacheLoaded_ = true;
    }
    for (;;) {
        QByteArray path;
        bool save = false;
        {
            std::unique_lock lock(mutex_);
            // When the queue has drained and measurements are unsaved, the worker saves once
            // before it waits again.
            if (queue_.empty() && unsaved_ > 0) {
                save = true;
                unsaved_ = 0;
            } else {
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) break;
                path = queue_.front();
                queue_.pop_front();
                // busy_ is set under the same lock as the pop, so idle() never sees an empty queue
                // while a path is still being processed.
                busy_ = true;
            }
        }
        if (save) {
            if (!cacheFile_.isEmpty()) cache_.save(cacheFile_);
            continue;
        }
        process(path);
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        pending = unsaved_ > 0;
    }
    if (pending && !cacheFile_.isEmpty()) cache_.save(cacheFile_);
}

void TrackInfo::process(const QByteArray& path)
{
    const auto key = FileKey::of(path);
    if (!key) return;
    if (tagTitles_) {
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            auto it = tags_.find(path);
            known = it != tags_.end() && it->second.key == *key;
        }
        if (!known) {
            const QString title = readTitle(*key);
            std::lock_guard lock(mutex_);
            if (tags_.size() >= kMaxTagEntries) tags_.clear();
            tags_[path] = Tags{*key, title};
        }
    }
    if (!evenLoudness_ || cache_.find(*key)) return;
    {
        std::lock_guard lock(mutex_);
        if (failed_.count(failKey(*key))) return;
    }
    const auto loudness = audio_.measureLoudness(path.constData(), &stop_);
    // A cancelled measurement is neither cached nor marked failed.
    if (stop_) return;
    if (!loudness) {
        // Not tried again this run unless the file changes.
        std::lock_guard lock(mutex_);
        // The failure set stops growing at 10000 keys. After that, a failing file that is not in
        // the set is measured again each time it comes up.
        if (failed_.size() < 10000) failed_.insert(failKey(*key));
        return;
    }
    cache_.insert(*key, *loudness);
    ++measurements_;
    bool saveNow = false;
    {
        std::lock_guard lock(mutex_);
        saveNow = ++unsaved_ >= kSaveEvery;
        if (saveNow) unsaved_ = 0;
    }
    if (saveNow && !cacheFile_.isEmpty()) cache_.save(cacheFile_);
}
