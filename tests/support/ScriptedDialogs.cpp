/*
 * Each call records what was asked before answering, so a test sees the request even when its
 * script has run out. Boxes with the Ok button alone answer Ok without taking a queued answer; any
 * other box takes the next answer in `answers`, or No once it is empty. Open and save dialogs draw
 * from the same `files` queue, and the folder chooser draws from `folders`. An empty queue answers
 * nullopt, as a cancelled dialog would.
 */
#include "ScriptedDialogs.h"

Dialogs::Answer ScriptedDialogs::messageBox(QWidget* owner, const QString& text, const QString& title, Icon icon,
                                            Buttons buttons)
{
    boxes.push_back({text, title, icon, buttons, owner != nullptr});
    // Taking no answer here keeps queued answers lined up with the yes/no questions alone.
    if (buttons == Buttons::Ok) return Answer::Ok;
    if (answers.empty()) return Answer::No;
    Answer a = answers.front();
    answers.pop_front();
    return a;
}

std::optional<QString> ScriptedDialogs::openFile(QWidget*, const QString& filter, const QString& initialDir)
{
    fileDialogs.push_back({FileDialog::Open, filter, initialDir, QString()});
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.pop_front();
    return f;
}

std::optional<QString> ScriptedDialogs::saveFile(QWidget*, const QString& filter, const QString& defaultSuffix,
                                                 const QString& initialDir)
{
    fileDialogs.push_back({FileDialog::Save, filter, initialDir, defaultSuffix});
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.pop_front();
    return f;
}

std::optional<QString> ScriptedDialogs::chooseFolder(QWidget*, const QString& title, const QString& startFolder)
{
    // The folder chooser's title goes into the field that holds the filter for file dialogs.
    fileDialogs.push_back({FileDialog::Folder, title, startFolder, QString()});
    if (folders.empty()) return std::nullopt;
    auto f = folders.front();
    folders.pop_front();
    return f;
}

QStringList ScriptedDialogs::boxTexts() const
{
    QStringList out;
    for (const Box& b : boxes) out << b.text;
    return out;
}
