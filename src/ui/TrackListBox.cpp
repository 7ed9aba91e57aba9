/*
 * A list widget whose lines and whose Paths list stay index for index because they are only
 * changed together. indexOfPath searches Paths, while highlight and highlightedIndex work on the
 * widget's own selection.
 */
#include "TrackListBox.h"

#include "ui/TrackNames.h"
#include "util/FileNames.h"

TTrackListBox::TTrackListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);  // one line height: large lists lay out at once
}

void TTrackListBox::clearEntries()
{
    clear();
    Paths.clear();
}

void TTrackListBox::appendEntries(const QStringList& paths)
{
    QStringList names;
    names.reserve(paths.size());
    // Each line shows only the name part, with kept bytes turned into U+FFFD, while Paths keeps
    // the whole byte-exact name.
    for (const QString& path : paths) names.append(shownFileName(displayName(path)));
    Paths.append(paths);
    addItems(names);
}

int TTrackListBox::indexOfPath(const QString& path) const
{
    for (qsizetype i = 0; i < Paths.size(); ++i)
        if (Paths.at(i).compare(path, Qt::CaseInsensitive) == 0) return int(i);
    return -1;
}

void TTrackListBox::highlight(int index)
{
    // An index outside 0..count()-1, including -1, clears the highlight.
    if (index >= 0 && index < count()) {
        setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
        scrollToItem(item(index));
    } else {
        clearSelection();
        setCurrentRow(-1);
    }
}

int TTrackListBox::highlightedIndex() const
{
    const QList<QListWidgetItem*> selected = selectedItems();
    // The index is read from the selection rather than the current row, so a current row that is
    // not selected gives -1.
    return selected.isEmpty() ? -1 : row(selected.first());
}
