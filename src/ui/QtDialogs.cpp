/*
 * Implements Dialogs with Qt widgets. Message boxes map the Icon and Buttons choices onto
 * QMessageBox. The three choosers run a QFileDialog subclass that returns names through
 * fileNameFromDecoded and also accepts names Qt cannot decode. Pipe-separated "text|patterns"
 * filter strings are converted to Qt name filters first.
 */
#include "QtDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include <sys/stat.h>

#include "util/FileNames.h"

namespace {

// A file dialog that keeps names byte-exact: Qt shows a name that is not
// valid UTF-8 with U+FFFD and then finds no such file; the chosen entry is
// looked up by its bytes instead (util/FileNames.h).
class ExactNameFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // Returns the first selected entry turned back into the program's file name form, or an empty
    // string when nothing is selected.
    QString chosen() const
    {
        const QStringList files = selectedFiles();
        return files.isEmpty() ? QString() : fileNameFromDecoded(files.first());
    }

    void accept() override
    {
        const QStringList files = selectedFiles();
        const bool mustExist = fileMode() == QFileDialog::ExistingFile || fileMode() == QFileDialog::Directory;
        // Only a single selection whose decoded name holds U+FFFD, in a mode that needs an
        // existing entry, is checked here. Every other case goes through QFileDialog's own checks.
        if (mustExist && files.size() == 1 && files.first().contains(QChar(QChar::ReplacementCharacter))) {
            const QByteArray bytes = fileNameToBytes(fileNameFromDecoded(files.first()));
            struct stat st;
            // The entry must exist, and it must be a folder exactly when choosing folders. A
            // regular file in Directory mode, or a folder in ExistingFile mode, falls through.
            // QDialog::accept skips QFileDialog's own lookup of the replaced name.
            if (::stat(bytes.constData(), &st) == 0 && S_ISDIR(st.st_mode) == (fileMode() == QFileDialog::Directory)) {
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }
};

}  // namespace

QStringList toQtNameFilters(const QString& filter)
{
    QStringList out;
    const QStringList parts = filter.split(u'|');
    // Text and pattern parts are read as pairs, and a trailing text without patterns is dropped.
    // For example, "Audio|*.mp3;*.ogg|All|*" gives "Audio (*.mp3 *.ogg)" and "All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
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
        // Yes is the default button, so Enter answers Yes.
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    int result = box.exec();
    // With YesNo, any result other than Yes, including closing the box, counts as No. With Ok
    // buttons the answer is always Ok.
    if (buttons == Buttons::YesNo) return result == QMessageBox::Yes ? Answer::Yes : Answer::No;
    return Answer::Ok;
}

std::optional<QString> QtDialogs::openFile(QWidget* owner, const QString& filter, const QString& initialDir)
{
    ExactNameFileDialog dialog(owner, QString(), initialDir);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The texts are shown as given (they name their patterns themselves);
    // the patterns Qt reads from the added parentheses stay out of sight.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilters(toQtNameFilters(filter));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.chosen();
}

std::optional<QString> QtDialogs::saveFile(QWidget* owner, const QString& filter, const QString& defaultSuffix,
                                           const QString& initialDir)
{
    ExactNameFileDialog dialog(owner, QString(), initialDir);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The texts are shown as given (they name their patterns themselves);
    // the patterns Qt reads from the added parentheses stay out of sight.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilters(toQtNameFilters(filter));
    dialog.setDefaultSuffix(defaultSuffix);
    // The dialog asks nothing about an existing file, and its name is returned like any other.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.chosen();
}

std::optional<QString> QtDialogs::chooseFolder(QWidget* owner, const QString& title, const QString& startFolder)
{
    // The start folder is handed to Qt in its shown form, not in the stored form.
    ExactNameFileDialog dialog(owner, title, shownFileName(startFolder));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString dir = dialog.chosen();
    // An empty converted name counts as cancel, so callers never receive an empty folder.
    if (dir.isEmpty()) return std::nullopt;
    return dir;
}
