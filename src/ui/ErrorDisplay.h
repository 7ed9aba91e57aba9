// The standard error display: a failure that a handler does not catch ends
// that handler and shows a box titled "Orvane" with an error icon and the
// failure's message (a full stop added when missing); the program goes on.
//
// Qt does not let exceptions cross its event loop, so every handler that can
// fail is connected through guarded(), which catches here.
#pragma once

#include <QString>
#include <functional>
#include <stdexcept>
#include <string>

class Dialogs;
class QWidget;

// A failure meant for the user, with the message as it should read.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString& message);
    QString message() const;
};

// The messages of the standard conversion and file failures.
[[noreturn]] void throwNotInteger(const QString& text);      // "'%s' is not a valid integer value"
[[noreturn]] void throwCannotOpen(const QString& fileName);   // "Cannot open file %s"
[[noreturn]] void throwCannotCreate(const QString& fileName); // "Cannot create file %s"

// The text's integer value, or UserError "'%s' is not a valid integer value".
int strToInt(const QString& text);

// The message as the box shows it: a full stop added when it does not end in one.
QString withFullStop(const QString& message);

// A failure's message with the engine's reason in words after it, on a
// paragraph of its own ("... Error = 32" then "Port 8000 in use by icecast2
// (process 812)."); the message alone when there is no reason.
QString withReason(const QString& message, const std::string& reason);

// Runs fn; a UserError or any other std::exception ends it and is shown.
// Without dialogs (a component used on its own) the failure is only logged.
void runGuarded(Dialogs* dialogs, QWidget* owner, const std::function<void()>& fn);
inline void runGuarded(Dialogs& dialogs, QWidget* owner, const std::function<void()>& fn)
{
    runGuarded(&dialogs, owner, fn);
}

// The one way every handler is wired: a callable that runs fn through the
// standard error display, whatever the signal passes.
//   connect(button, &QPushButton::clicked, this, guarded(dialogs, window, [this] { BstartClick(this); }));
template <typename F>
auto guarded(Dialogs* dialogs, QWidget* owner, F fn)
{
    return [dialogs, owner, fn](auto&&...) { runGuarded(dialogs, owner, fn); };
}
template <typename F>
auto guarded(Dialogs& dialogs, QWidget* owner, F fn)
{
    return guarded(&dialogs, owner, std::move(fn));
}
