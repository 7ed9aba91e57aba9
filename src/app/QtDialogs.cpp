/*
 * Qt side of the program's Dialogs: message boxes, open and save file pickers and a folder
 * chooser, each shown modally. File filters arrive as "description|patterns" pairs and are turned
 * into Qt name filters by toQtNameFilters. A cancelled or empty choice gives nullopt.
 */
#include "QtDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

QStringList toQtNameFilters(const QString& filter)
{
    QStringList out;
    const QStringList parts = filter.split(u'|');
    // Parts go in pairs, and an odd trailing description is dropped; SkipEmptyParts discards the
    // empty pattern left by a trailing ";". For example, "Text|*.txt;*.log;" becomes "Text (*.txt
    // *.log)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        out << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(u' '));
    }
    return out;
}

Dialogs::Answer QtDialogs::messageBox(QWidget* owner, const QString& text, const QString& title, Icon icon,
                                      Buttons buttons)
{
    QMessageBox box(owner);
    box.setText(text);
    box.setWindowTitle(title);
    switch (icon) {
    case Icon::None: box.setIcon(QMessageBox::NoIcon); break;
    case Icon::Error: box.setIcon(QMessageBox::Critical); break;
    case Icon::Question: box.setIcon(QMessageBox::Question); break;
    case Icon::Information: box.setIcon(QMessageBox::Information); break;
    case Icon::Warning: box.setIcon(QMessageBox::Warning); break;
    }
    if (buttons == Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Yes is the default, so Enter answers Yes.
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    int result = box.exec();
    if (buttons == Buttons::YesNo) return result == QMessageBox::Yes ? Answer::Yes : Answer::No;
    // An OK-only box answers Ok however it was closed.
    return Answer::Ok;
}

std::optional<QString> QtDialogs::openFile(QWidget* owner, const QString& filter, const QString& initialDir)
{
    QFileDialog dialog(owner, QString(), initialDir);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters(toQtNameFilters(filter));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
}

std::optional<QString> QtDialogs::saveFile(QWidget* owner, const QString& filter, const QString& defaultSuffix,
                                           const QString& initialDir)
{
    QFileDialog dialog(owner, QString(), initialDir);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(toQtNameFilters(filter));
    dialog.setDefaultSuffix(defaultSuffix);
    // Qt's own overwrite question is turned off, so an existing file name is returned without
    // asking.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
}

std::optional<QString> QtDialogs::chooseFolder(QWidget* owner, const QString& title, const QString& startFolder)
{
    QString dir = QFileDialog::getExistingDirectory(owner, title, startFolder, QFileDialog::ShowDirsOnly);
    // getExistingDirectory gives an empty string on cancel.
    if (dir.isEmpty()) return std::nullopt;
    return dir;
}
