#include "ui/TypedText.h"

#include <QLineEdit>

TypedText::TypedText(QLineEdit* edit, std::function<void()> changed, QObject* parent, int settleMs)
    : QObject(parent), changed_(std::move(changed))
{
    timer_.setSingleShot(true);
    timer_.setInterval(settleMs);
    connect(&timer_, &QTimer::timeout, this, [this] { changed_(); });
    // A key the operator types: textEdited comes just before textChanged.
    connect(edit, &QLineEdit::textEdited, this, [this] {
        typed_ = true;
        timer_.start();
    });
    connect(edit, &QLineEdit::textChanged, this, [this] {
        if (typed_) {
            typed_ = false;
            return;
        }
        timer_.stop();
        changed_();
    });
    // Enter, or the focus gone elsewhere: the typing is done.
    connect(edit, &QLineEdit::editingFinished, this, [this] {
        if (!timer_.isActive()) return;
        timer_.stop();
        changed_();
    });
}
