/*
 * Provides the user-facing failure type, the standard failure messages, integer parsing and the
 * single catch point that guarded() wraps around handlers. The catch point takes either a
 * UserError or any other std::exception and turns it into a message. It logs the message under
 * lcErrors and, when dialogs are given, shows it in an error box titled "Orvane".
 */
#include "ErrorDisplay.h"

#include <QLoggingCategory>

#include "Dialogs.h"

Q_LOGGING_CATEGORY(lcErrors, "orvane.errors")

UserError::UserError(const QString& message) : std::runtime_error(message.toStdString()) {}

// The message is stored as UTF-8 by toStdString and read back the same way.
QString UserError::message() const { return QString::fromStdString(what()); }

void throwNotInteger(const QString& text)
{
    throw UserError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}
void throwCannotOpen(const QString& fileName) { throw UserError(QStringLiteral("Cannot open file %1").arg(fileName)); }
void throwCannotCreate(const QString& fileName)
{
    throw UserError(QStringLiteral("Cannot create file %1").arg(fileName));
}

int strToInt(const QString& text)
{
    // Decimal, or hexadecimal with a leading "$" or "0x", optional sign; no
    // blanks anywhere. Values outside 32 bits are refused.
    QString t = text;
    // Worked cases: "-$FF" gives -255, and "-2147483648" gives INT_MIN. "2147483648" is out of
    // range and throws.
    bool negative = false;
    if (t.startsWith(u'-') || t.startsWith(u'+')) {
        negative = t.startsWith(u'-');
        t = t.mid(1);
    }
    bool ok = false;
    qlonglong value = 0;
    if (t.startsWith(u'$'))
        value = t.mid(1).toLongLong(&ok, 16);
    else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toLongLong(&ok, 16);
    else if (!t.isEmpty() && t[0].isDigit())
        value = t.toLongLong(&ok, 10);
    // The last character must be a digit or a letter, so a text ending in a blank is refused.
    if (ok && t.size() > 0 && (t.back().isDigit() || t.back().isLetter())) {
        if (negative) value = -value;
        if (value >= INT_MIN && value <= INT_MAX) return int(value);
    }
    throwNotInteger(text);
}

QString withFullStop(const QString& message)
{
    if (message.endsWith(u'.')) return message;
    return message + u'.';
}

QString withReason(const QString& message, const std::string& reason)
{
    // A reason such as "  port in use" becomes "Port in use." on a paragraph after the message; a
    // reason of blanks only adds nothing.
    QString words = QString::fromStdString(reason).trimmed();
    if (words.isEmpty()) return message;
    words[0] = words[0].toUpper();
    return message + QStringLiteral("\n\n") + withFullStop(words);
}

void runGuarded(Dialogs* dialogs, QWidget* owner, const std::function<void()>& fn)
{
    QString message;
    try {
        fn();
        return;
    } catch (const UserError& e) {
        message = e.message();
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    }
    qCWarning(lcErrors) << message;
    if (!dialogs) return;
    dialogs->messageBox(owner, withFullStop(message), QStringLiteral("Orvane"), Dialogs::Icon::Error,
                       Dialogs::Buttons::Ok);
}
