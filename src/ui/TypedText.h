// A line edit whose changes go on the air: what the operator types goes out
// once the typing settles (kSettleMs after the last key, at Enter, or when
// the box loses focus), not one update per keystroke; a text the program
// sets (the next track's title) goes out at once, and takes the place of a
// typed change still waiting.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QLineEdit;

class TypedText : public QObject {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 1000;

    // changed runs on the main thread whenever the box's text is to go out;
    // parent owns this (the object whose handler changed is).
    TypedText(QLineEdit* edit, std::function<void()> changed, QObject* parent, int settleMs = kSettleMs);

    // Whether a typed change waits to go out.
    bool pending() const { return timer_.isActive(); }
    // Forgets a typed change still waiting: the program has set the text
    // itself (with the box's signals held back) and sent what it wants.
    void cancel() { timer_.stop(); }

private:
    std::function<void()> changed_;
    QTimer timer_;
    bool typed_ = false;
};
