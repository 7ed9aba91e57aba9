// Every modal interaction of the program goes through this interface: message
// boxes, the open and save dialogs and the folder picker. The program uses
// QtDialogs; window tests use a scripted implementation that records what was
// shown and answers as told. Always called on the main thread.
#pragma once

#include <QString>
#include <optional>

class QWidget;

class Dialogs {
public:
    enum class Icon { None, Error, Question, Information, Warning };
    enum class Buttons { Ok, YesNo };
    enum class Answer { Ok, Yes, No };

    virtual ~Dialogs() = default;

    // owner may be null (a box without owner window). An empty title lets
    // the platform choose its default.
    virtual Answer messageBox(QWidget* owner, const QString& text, const QString& title, Icon icon,
                              Buttons buttons) = 0;

    // The chosen file's full name, or nothing on cancel. filter is in the
    // "Text|*.a;*.b|Text|*.c" form; initialDir may be empty.
    virtual std::optional<QString> openFile(QWidget* owner, const QString& filter, const QString& initialDir) = 0;

    // As openFile; defaultSuffix (without the dot) is added to a name typed
    // without one. Never asks before replacing a file.
    virtual std::optional<QString> saveFile(QWidget* owner, const QString& filter, const QString& defaultSuffix,
                                            const QString& initialDir) = 0;

    // The folder chooser: title, starting folder (may be empty), the chosen
    // folder or nothing on cancel.
    virtual std::optional<QString> chooseFolder(QWidget* owner, const QString& title, const QString& startFolder) = 0;
};

// "Text|*.a;*.b|Text2|*.c" as Qt's name filters: "Text (*.a *.b)", ... The
// dialogs hide the added parentheses, so that each text shows as given.
QStringList toQtNameFilters(const QString& filter);
