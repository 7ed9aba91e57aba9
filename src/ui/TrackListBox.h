// A broadcaster's play list: a single-selection list box whose lines show the
// display names of its entries, plus the entries' full file names (Paths) and
// the play position (Current: the entry the broadcaster starts next).
//
// Paths hold the names byte-exact (util/FileNames.h); line i always shows
// the display name of Paths[i] as text (shownFileName); the lines and Paths are
// emptied and appended to together. Main thread only.
#pragma once

#include <QListWidget>
#include <QStringList>

class TTrackListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TTrackListBox(QWidget* parent = nullptr);

    QStringList Paths;  // full file names, index for index with the lines
    int Current = 0;    // never negative

    // Empties the lines and Paths together.
    void clearEntries();
    // Appends full file names to Paths and their display names as lines.
    void appendEntries(const QStringList& paths);
    void appendEntry(const QString& path) { appendEntries({path}); }

    // The first entry whose full name equals path regardless of letter case,
    // or -1.
    int indexOfPath(const QString& path) const;

    // The highlighted line: selects line index, or nothing when there is no
    // such line.
    void highlight(int index);
    // The highlighted line's index, or -1 when none is.
    int highlightedIndex() const;
};
