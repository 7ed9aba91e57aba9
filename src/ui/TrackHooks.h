// What a broadcast asks about a track as it starts: the gain that evens its
// loudness and its title from the file's tags. The window fills these from
// the track-info service (src/track_info); a default TrackHooks changes
// nothing (unity gain, the broadcast's own title, no look-ahead). None of
// them waits for a measurement.
#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>

struct TrackHooks {
    // Linear gain for the track's stream (1: as it is).
    std::function<float(const QString& path)> gain;
    // "Artist - Title" from the tags, or empty: the broadcast keeps its own
    // title (the file name without extension).
    std::function<QString(const QString& path)> title;
    // The next entries of the list, to be measured and read ahead.
    std::function<void(const QStringList& next)> lookAhead;

    // How many entries after the current one lookAheadFrom hands over.
    static constexpr int kAhead = 3;

    float gainFor(const QString& path) const { return gain ? gain(path) : 1.0f; }
    QString titleFor(const QString& path) const { return title ? title(path) : QString(); }
    // The entries from index on (the track that plays next, then the ones
    // after it).
    void lookAheadFrom(const QStringList& paths, int index) const
    {
        if (!lookAhead || index < 0 || index >= paths.size()) return;
        lookAhead(paths.mid(index, std::min<qsizetype>(kAhead, paths.size() - index)));
    }
};
