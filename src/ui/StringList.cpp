/*
 * Every mutator edits lines_ and then calls changed(), which runs OnChange when it is set.
 * removeLast and clear return early on an empty list without notifying.
 */
#include "StringList.h"

void StringList::changed()
{
    if (OnChange) OnChange();
}

void StringList::add(const QString& line)
{
    lines_.append(line);
    changed();
}

void StringList::insert(int index, const QString& line)
{
    lines_.insert(index, line);
    changed();
}

void StringList::removeAt(int index)
{
    lines_.removeAt(index);
    changed();
}

void StringList::removeLast()
{
    if (lines_.isEmpty()) return;
    lines_.removeLast();
    changed();
}

void StringList::clear()
{
    if (lines_.isEmpty()) return;
    lines_.clear();
    changed();
}
