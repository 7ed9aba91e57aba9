// A broadcaster's play list: a single-selection list box whose lines show the
// display names of its entries, plus the entries' full file names (Paths) and
// the play position (Current: the entry the broadcaster starts next).
#pragma once

#include <QListWidget>
#include <QStringList>

class TTrackListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TTrackListBox(QWidget* parent = nullptr);

    QStringList Paths;  // full file names, index for index with the lines
    int Current = 0;    // never negative
};
