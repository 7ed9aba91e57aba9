/*
 * Each override runs a modal Qt dialog over owner through exec and returns when it closes. The
 * file and folder choosers return std::nullopt on cancel or an empty choice.
 */
#pragma once

#include "Dialogs.h"

// The production dialogs: QMessageBox and QFileDialog.
class QtDialogs final : public Dialogs {
public:
    Answer messageBox(QWidget* owner, const QString& text, const QString& title, Icon icon, Buttons buttons) override;
    std::optional<QString> openFile(QWidget* owner, const QString& filter, const QString& initialDir) override;
    std::optional<QString> saveFile(QWidget* owner, const QString& filter, const QString& defaultSuffix,
                                    const QString& initialDir) override;
    std::optional<QString> chooseFolder(QWidget* owner, const QString& title, const QString& startFolder) override;
};
