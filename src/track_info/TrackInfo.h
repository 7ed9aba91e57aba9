// What listeners hear and see of each track beyond its samples: one gain
// toward a target loudness (EBU R128), and a title from the file's tags.
// Both are operator choices, off by default: when off, a track plays as it is
// and keeps the title the broadcasts give it.
//
// A worker thread measures tracks (through the engine's decoders, so add-on
// formats too) and reads their tags ahead of their turn: the broadcasts hand
// it the next entries of their list (lookAhead). Measurements are kept in a
// LoudnessCache file in the program home, so a list played again costs
// nothing. Nothing here ever waits for the worker: a track whose turn comes
// before it is measured plays at unity gain, and is measured for next time.
//
// The gain is one per track: target - integrated loudness, cut (never
// limited by distortion) so that the track's true peak stays at or under
// kTruePeakCeiling. Silence and tracks that cannot be measured get unity.
//
// Use from the main thread; the worker only touches the cache and its own
// queue. The AudioLibrary's measureLoudness must be callable from another
// thread (the engine's is).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "LoudnessCache.h"
#include "audio/AudioLibrary.h"

class TrackInfo {
public:
    static constexpr double kDefaultTargetLufs = -16.0;
    static constexpr double kMinTargetLufs = -40.0;
    static constexpr double kMaxTargetLufs = -5.0;
    static constexpr double kTruePeakCeiling = -1.0;  // dBTP
    // How many entries a lookAhead takes at most, and how many paths the
    // worker keeps waiting (the oldest requests go first).
    static constexpr int kLookAheadEntries = 3;
    static constexpr int kMaxQueued = 32;
    static constexpr const char* kCacheFileName = "LoudnessCache.txt";

    // cacheFile: where measurements are kept (empty: nowhere, memory only).
    TrackInfo(audio::AudioLibrary& audio, QString cacheFile);
    // Stops the worker (a measurement in progress is cancelled within a few
    // milliseconds) and saves the cache.
    ~TrackInfo();
    TrackInfo(const TrackInfo&) = delete;
    TrackInfo& operator=(const TrackInfo&) = delete;

    // --- operator choices ---
    void setEvenLoudness(bool on);
    bool evenLoudness() const { return evenLoudness_; }
    void setTagTitles(bool on);
    bool tagTitles() const { return tagTitles_; }
    // Clamped to kMinTargetLufs .. kMaxTargetLufs; a value that is not a
    // number keeps the default.
    void setTargetLufs(double lufs);
    double targetLufs() const { return targetLufs_; }
    // The target as the operator may give it ("-16", "-14.5", "-23 LUFS");
    // nullopt for anything else or a value out of range.
    static std::optional<double> parseTarget(const QString& text);

    // --- what a starting track gets (never waits) ---
    // The linear gain for the track: 1 when even loudness is off, the file
    // is not measured yet (it is queued then), or cannot be measured.
    float gainFor(const QString& path);
    // "Artist - Title" (or the title alone) from the file's tags when tag
    // titles are on and the file has a usable title; empty otherwise (the
    // caller keeps its own title). A file the worker has not read yet is read
    // here (tags only: a fraction of a millisecond).
    QString titleFor(const QString& path);
    // The next entries of a list (the first kLookAheadEntries are taken):
    // measured and read ahead of the others already waiting.
    void lookAhead(const QStringList& paths);

    // The gain in dB for a measured track (0 for silence).
    static double gainDb(const audio::TrackLoudness& loudness, double targetLufs,
                         double ceilingDbtp = kTruePeakCeiling);

    // --- state, for tests and diagnostics ---
    // The cached measurement of the file as it is now (never measures).
    std::optional<audio::TrackLoudness> loudnessOf(const QString& path);
    // Nothing waits and nothing is being measured.
    bool idle();
    // Measurements made by this instance (cache hits not counted).
    int measurements() const { return measurements_; }

private:
    struct Tags {
        FileKey key;
        QString title;  // empty: no usable title
    };
    void enqueueFront(const QByteArray& path);
    void workerLoop();
    void process(const QByteArray& path);
    QString readTitle(const FileKey& key);

    audio::AudioLibrary& audio_;
    const QString cacheFile_;
    LoudnessCache cache_;

    std::atomic<bool> evenLoudness_{false};
    std::atomic<bool> tagTitles_{false};
    double targetLufs_ = kDefaultTargetLufs;  // main thread only
    std::atomic<int> measurements_{0};

    std::mutex mutex_;  // everything below
    std::condition_variable cv_;
    std::deque<QByteArray> queue_;
    std::set<QByteArray> failed_;  // "path|size|mtime" of files that did not measure this run
    std::map<QByteArray, Tags> tags_;  // by path
    bool busy_ = false;
    bool cacheLoaded_ = false;
    int unsaved_ = 0;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};
