// A plain, unsorted list of text lines that allows duplicates, with a change
// notification that runs after every change. Main thread only: engine
// notices reach these lists through queued calls onto the main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class StringList {
public:
    std::function<void()> OnChange;

    int count() const { return int(lines_.size()); }
    bool isEmpty() const { return lines_.isEmpty(); }
    const QString& at(int i) const { return lines_.at(i); }
    const QStringList& lines() const { return lines_; }

    void add(const QString& line);
    void insert(int index, const QString& line);
    void removeAt(int index);
    void removeLast();
    // Emptying an empty list changes nothing and notifies nobody.
    void clear();

private:
    void changed();
    QStringList lines_;
};
