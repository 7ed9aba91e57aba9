// Loudness measurements kept between runs, so that a list played again is not
// measured again. An entry belongs to one state of one file: its path, size
// and modification time; a file changed since (or replaced) is a miss.
//
// The file (LoudnessCache.txt in the program home) is plain text, UTF-8
// (ASCII in practice), one entry per line, fields separated by a tab:
//
//   # Orvane loudness cache 1
//   <integrated LUFS> <true peak dBTP> <seconds> <size> <mtime ns> <path>
//
// Numbers are written in the C locale; "-inf" stands for silence (below the
// loudness gate, or no peak at all). The path is the file name's bytes
// percent-encoded (every byte but A-Z a-z 0-9 - . _ ~ / as %XX), so that any
// name fits on one line. Lines are in order of last use, oldest first; at
// most kMaxEntries are kept, the least recently used go first. Lines that do
// not parse, and lines longer than kMaxLineBytes, are skipped; a file whose
// first line is not the header is ignored as a whole.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "audio/AudioLibrary.h"

// Which state of a file an entry belongs to.
struct FileKey {
    QByteArray path;       // the name's bytes
    qint64 size = 0;
    qint64 mtimeNs = 0;    // modification time, ns since the epoch

    // The key of the file as it is now; nullopt when it cannot be read
    // (missing, a folder, no permission to stat).
    static std::optional<FileKey> of(const QByteArray& path);
    bool operator==(const FileKey&) const = default;
};

// Thread-safe: the track-info worker fills it while the broadcasts look up.
class LoudnessCache {
public:
    static constexpr int kMaxEntries = 20000;
    static constexpr int kMaxLineBytes = 16384;

    std::optional<audio::TrackLoudness> find(const FileKey& key);
    void insert(const FileKey& key, const audio::TrackLoudness& loudness);
    int size();

    // Replaces the contents with the file's. A missing file is an empty
    // cache (true); false only when it exists but cannot be read.
    bool load(const QString& file);
    // Writes the file anew (atomically: a crash leaves the old one). False
    // when it cannot be written.
    bool save(const QString& file);

private:
    struct Entry {
        qint64 size = 0;
        qint64 mtimeNs = 0;
        audio::TrackLoudness loudness;
        std::uint64_t lastUse = 0;
    };
    void trimLocked();

    std::mutex mutex_;
    std::map<QByteArray, Entry> entries_;  // by path
    std::uint64_t useCounter_ = 0;
};
