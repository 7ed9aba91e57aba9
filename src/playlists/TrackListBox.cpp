/*
 * Sets up the play list box so that at most one line is selected at a time.
 */
#include "TrackListBox.h"

TTrackListBox::TTrackListBox(QWidget* parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
}
