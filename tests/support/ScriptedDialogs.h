// Dialogs for window tests: records every box and dialog shown and answers as
// scripted. An unscripted question is answered No, an unscripted file or
// folder dialog is cancelled.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

#include "ui/Dialogs.h"

class ScriptedDialogs final : public Dialogs {
public:
    struct Box {
        QString text;
        QString title;
        Icon icon;
        Buttons buttons;
        bool hadOwner;
    };
    struct FileDialog {
        enum Kind { Open, Save, Folder } kind;
        QString filterOrTitle;
        QString initialDir;
        QString defaultSuffix;
    };

    std::deque<Answer> answers;                  // for YesNo boxes
    std::deque<std::optional<QString>> files;    // for open and save dialogs
    std::deque<std::optional<QString>> folders;  // for the folder chooser

    std::vector<Box> boxes;
    std::vector<FileDialog> fileDialogs;

    Answer messageBox(QWidget* owner, const QString& text, const QString& title, Icon icon,
                      Buttons buttons) override;
    std::optional<QString> openFile(QWidget* owner, const QString& filter, const QString& initialDir) override;
    std::optional<QString> saveFile(QWidget* owner, const QString& filter, const QString& defaultSuffix,
                                    const QString& initialDir) override;
    std::optional<QString> chooseFolder(QWidget* owner, const QString& title, const QString& startFolder) override;

    // The texts of the boxes shown so far.
    QStringList boxTexts() const;
};
