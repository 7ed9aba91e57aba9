// How the broadcast loops go on through their play lists: which entry comes
// after one, and the search for the next entry that opens, skipping those
// that do not (a missing, empty or broken file) so that one bad entry does
// not take a broadcast off the air. Pure: the caller opens the entries.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <vector>

namespace play_order {

// The entry after `index` in list order: index + 1; past the last entry 0
// when the list wraps around (Repeat, or Random skipping on), else `count`,
// the list's end.
int following(int index, int count, bool wrap);

struct Skip {
    int index;
    QString reason;
};

struct Search {
    int found = -1;             // the entry that opened; -1 when none did
    std::vector<Skip> skipped;  // the entries that did not, in the order tried
    // No entry opened and every entry of the list was tried: a whole pass
    // found nothing playable. (Without it, a failed search ran into the
    // list's end: the list has played through.)
    bool wholePassFailed = false;
};

// Tries `start`, then the entries following it (see following()), each at
// most once, until open(index, reason) returns true. open fills reason when
// it returns false. A start outside the list finds nothing and tries nothing.
Search firstPlayable(int start, int count, bool wrap, const std::function<bool(int index, QString& reason)>& open);

// Why an entry did not open, from the engine's error code.
QString openFailureReason(int errorCode);

// The log line of a skipped entry: timestamp, "   Skipped ", the file as
// shown, ": " and the reason.
QString skipLogLine(const QDateTime& now, const QString& file, const QString& reason);

}  // namespace play_order
