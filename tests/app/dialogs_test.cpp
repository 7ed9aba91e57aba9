// The program's real dialogs (QtDialogs) on the offscreen platform: the open
// dialog's filter texts, and names that are not valid UTF-8 picked in the
// open dialog and the folder chooser.
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QtTest/QTest>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "ui/QtDialogs.h"
#include "util/FileNames.h"

namespace {

// Runs answer on the file dialog once it is up. A warning box that the
// dialog raises instead of accepting is closed, so that the test fails
// rather than waits.
void whenDialogShows(std::function<void(QFileDialog*)> answer)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                ADD_FAILURE() << "warning box: " << box->text().toStdString();
                box->reject();
                return;
            }
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
                poll->stop();
                poll->deleteLater();
                answer(dialog);
                // Still open: the answer did not end it.
                QTimer::singleShot(2000, dialog, [dialog] {
                    if (dialog->isVisible()) dialog->reject();
                });
                return;
            }
        }
    });
    poll->start(20);
}

struct BytesFolder {
    QTemporaryDir dir;
    std::vector<QByteArray> made;
    ~BytesFolder()
    {
        // Qt cannot remove these names itself.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            if (::unlink(it->constData()) != 0) ::rmdir(it->constData());
    }
    QByteArray path(const QByteArray& name) const { return fileNameToBytes(dir.path()) + "/" + name; }
};

}  // namespace

TEST(OpenDialog, ShowsEachFilterTextOnceAsGiven)
{
    QtDialogs dialogs;
    QStringList shown;
    whenDialogShows([&](QFileDialog* dialog) {
        auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        if (combo)
            for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        dialog->reject();
    });
    dialogs.openFile(nullptr,
                     QStringLiteral("All Audio Files|*.mp3;*.ogg;*.m3u;|BASS built-in|*.mp3;*.wav*;*.m3u|"
                                    "FLAC (*.flac)|*.flac|WavPack (*.wv;*.wvc)|*.wv;*.wvc"),
                     QString());
    EXPECT_EQ(shown, QStringList({"All Audio Files", "BASS built-in", "FLAC (*.flac)", "WavPack (*.wv;*.wvc)"}));

    shown.clear();
    whenDialogShows([&](QFileDialog* dialog) {
        shown = dialog->nameFilters();
        if (auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
            shown = QStringList{combo->itemText(0)};
        dialog->reject();
    });
    dialogs.saveFile(nullptr, QStringLiteral("Play List Files (*.m3u)|*.m3u"), QStringLiteral("m3u"), QString());
    EXPECT_EQ(shown, QStringList({"Play List Files (*.m3u)"}));
}

// Qt decodes "Caf" + 0xE9 as "Caf\uFFFD", a name with no file behind it. A
// path that comes back from Qt so is looked up by its bytes, part by part;
// Qt's own widget dialog does not even list such entries (it cannot find
// them by the decoded name), so a native dialog or a typed name brings them.
TEST(DecodedFileNames, PartsShownWithReplacementCharactersAreFoundByTheirBytes)
{
    BytesFolder folder;
    const QByteArray sub = folder.path("D\xE9j\xE0");
    ASSERT_EQ(::mkdir(sub.constData(), 0755), 0);
    folder.made.push_back(sub);
    const QByteArray real = folder.path("real\xEF\xBF\xBD.m3u");  // a true U+FFFD in the name
    for (const QByteArray& name : {folder.path("Caf\xE9.m3u"), sub + "/x\xFF.mp3", real}) {
        FILE* f = std::fopen(name.constData(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
        folder.made.push_back(name);
    }
    const QString base = folder.dir.path();
    struct Case {
        QString decoded;
        QByteArray bytes;
    } cases[] = {
        {base + u"/Caf\uFFFD.m3u"_qs, folder.path("Caf\xE9.m3u")},
        {base + u"/D\uFFFDj\uFFFD"_qs, sub},
        {base + u"/D\uFFFDj\uFFFD/x\uFFFD.mp3"_qs, sub + "/x\xFF.mp3"},
        {base + u"/real\uFFFD.m3u"_qs, real},
        {base + u"/new\uFFFD.m3u"_qs, folder.path("new\xEF\xBF\xBD.m3u")},  // no such entry: as typed
        {base + u"/plain.m3u"_qs, folder.path("plain.m3u")},
    };
    for (const Case& c : cases) EXPECT_EQ(fileNameToBytes(fileNameFromDecoded(c.decoded)), c.bytes) << c.decoded.toStdString();
}

// The dialog's own answer: a name typed with the replacement character for
// a byte is accepted (Qt alone would say the file does not exist) and
// comes back byte-exact.
TEST(OpenDialog, ANameTypedAsQtShowsItComesBackByteExact)
{
    BytesFolder folder;
    const QByteArray file = folder.path("Caf\xE9.m3u");
    FILE* f = std::fopen(file.constData(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    folder.made.push_back(file);

    QtDialogs dialogs;
    whenDialogShows([&](QFileDialog* dialog) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        name->setText(u"Caf\uFFFD.m3u"_qs);
        static_cast<QDialog*>(dialog)->accept();  // as the Open button does
    });
    const std::optional<QString> chosen = dialogs.openFile(nullptr, QStringLiteral("Lists|*.m3u"), folder.dir.path());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(fileNameToBytes(*chosen), file);
}
