// Settings.ini: the file format, read and written through the real window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QCheckBox>
#include <QTemporaryDir>

#include "app/MainWindow.h"
#include "track_info/TrackInfo.h"
#include "ui/Settings.h"
#include "ui/TextFile.h"
#include "playlists/FsHelpers.h"
#include "util/FileNames.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"

namespace {

const QByteArray kDefaultsFile =
    "128000\r\n/\r\n0\r\n127.0.0.1:8000\r\nrosewood\r\nRadio Stream\r\n\r\n\r\n\r\n0\r\n1\r\n128\r\n" +
    QByteArray("0\r\n").repeated(20) + QByteArray("0\r\n").repeated(4) + "0\r\n0\r\n-16\r\n";

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

struct Window {
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;
    explicit Window(const QString& dir)
    {
        form = std::make_unique<TForm1>(audio, dialogs, dir);
        EXPECT_TRUE(form->FormCreate());
    }
    void close()
    {
        TForm1::CloseAction action = TForm1::CloseAction::Free;
        form->FormClose(action);
        EXPECT_EQ(action, TForm1::CloseAction::Free);
    }
};

class Settings : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file() const { return dir.path() + QStringLiteral("/Settings.ini"); }
};

}  // namespace

TEST_F(Settings, MissingFileGivesDefaultsAndCloseWritesThemByteForByte)
{
    Window w(dir.path());
    auto& ui = w.form->ui();
    EXPECT_EQ(ui.CBrates->currentText(), QStringLiteral("128000"));
    EXPECT_EQ(w.form->RememberedScanFolder, QStringLiteral("/"));
    EXPECT_EQ(ui.Eport->text(), QStringLiteral("0"));
    EXPECT_EQ(ui.ed_server->text(), QStringLiteral("127.0.0.1:8000"));
    EXPECT_EQ(ui.ed_Password->text(), QStringLiteral("rosewood"));
    EXPECT_EQ(ui.ed_Name->text(), QStringLiteral("Radio Stream"));
    EXPECT_FALSE(ui.chk_public->isChecked());
    EXPECT_TRUE(ui.chk_AutoReconnect->isChecked());
    EXPECT_TRUE(w.form->AutoReconnect);
    EXPECT_EQ(ui.cb_Bitrate->currentText(), QStringLiteral("128"));
    for (const QCheckBox* box : {ui.ChBrepeat, ui.chk_random1, ui.chk_repeat, ui.chk_random2})
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    w.close();
    EXPECT_EQ(readAll(file()), kDefaultsFile);
}

TEST_F(Settings, EditedValuesRoundTrip)
{
    {
        Window w(dir.path());
        auto& ui = w.form->ui();
        ui.CBrates->setCurrentText(QStringLiteral("64000"));
        w.form->RememberedScanFolder = QStringLiteral("/home/radio/Music Folder");
        ui.Eport->setText(QStringLiteral("8080"));
        ui.ed_server->setText(QStringLiteral("example.org:8000/live"));
        ui.ed_Password->setText(QStringLiteral("s3cret pass"));
        ui.ed_Name->setText(QStringLiteral("Café FM"));
        ui.ed_url->setText(QStringLiteral("http://x"));
        ui.ed_genre->setText(QStringLiteral("Jazz"));
        ui.ed_desc->setText(QStringLiteral("  spaced  "));
        ui.chk_public->setChecked(true);
        ui.chk_AutoReconnect->setChecked(false);
        ui.cb_Bitrate->setCurrentText(QStringLiteral("320"));
        ui.ChBrepeat->setChecked(true);
        ui.chk_random2->setChecked(true);
        w.close();
    }
    const QByteArray written = readAll(file());
    // Lines 33 to 36 after the 32 others: server Repeat and Random, cast
    // Repeat and Random; then even loudness, tag titles and the target.
    const QList<QByteArray> lines = splitLines(written);
    ASSERT_EQ(lines.size(), 39);
    EXPECT_EQ(lines.mid(32), (QList<QByteArray>{"1", "0", "0", "1", "0", "0", "-16"}));
    {
        Window w(dir.path());
        auto& ui = w.form->ui();
        EXPECT_EQ(ui.CBrates->currentText(), QStringLiteral("64000"));
        EXPECT_EQ(w.form->RememberedScanFolder, QStringLiteral("/home/radio/Music Folder"));
        EXPECT_EQ(ui.Eport->text(), QStringLiteral("8080"));
        EXPECT_EQ(ui.ed_server->text(), QStringLiteral("example.org:8000/live"));
        EXPECT_EQ(ui.ed_Password->text(), QStringLiteral("s3cret pass"));
        EXPECT_EQ(ui.ed_Name->text(), QStringLiteral("Café FM"));
        EXPECT_EQ(ui.ed_url->text(), QStringLiteral("http://x"));
        EXPECT_EQ(ui.ed_genre->text(), QStringLiteral("Jazz"));
        EXPECT_EQ(ui.ed_desc->text(), QStringLiteral("  spaced  "));
        EXPECT_TRUE(ui.chk_public->isChecked());
        EXPECT_FALSE(ui.chk_AutoReconnect->isChecked());
        EXPECT_FALSE(w.form->AutoReconnect);
        EXPECT_EQ(ui.cb_Bitrate->currentText(), QStringLiteral("320"));
        EXPECT_TRUE(ui.ChBrepeat->isChecked());
        EXPECT_FALSE(ui.chk_random1->isChecked());
        EXPECT_FALSE(ui.chk_repeat->isChecked());
        EXPECT_TRUE(ui.chk_random2->isChecked());
        w.close();
    }
    EXPECT_EQ(readAll(file()), written);
    // The password is in plain text: owner only, and no temporary left over.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("Settings.ini*")}, QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(Settings, LooseValuesAreReadLiterally)
{
    // Line 1 not offered, line 12 not an item, "1 " and "01" unchecked, a
    // case-different combo text still selects, lines 13+ anything.
    writeFile(file(), "999\r\n\r\nabc\r\nh:1\r\np\r\nn\r\nu\r\ng\r\nd\r\n1 \r\n01\r\n99\r\nx\r\ny\r\n");
    Window w(dir.path());
    auto& ui = w.form->ui();
    EXPECT_EQ(ui.CBrates->currentIndex(), -1);
    EXPECT_EQ(w.form->RememberedScanFolder, QString());
    EXPECT_EQ(ui.Eport->text(), QStringLiteral("abc"));
    EXPECT_FALSE(ui.chk_public->isChecked());
    EXPECT_FALSE(ui.chk_AutoReconnect->isChecked());
    EXPECT_FALSE(w.form->AutoReconnect);
    EXPECT_EQ(ui.cb_Bitrate->currentIndex(), -1);
    w.close();
    const QList<QByteArray> lines = splitLines(readAll(file()));
    ASSERT_EQ(lines.size(), 39);
    EXPECT_EQ(lines[0], QByteArray());   // no selection writes an empty line
    EXPECT_EQ(lines[11], QByteArray());
    for (int i = 12; i < 36; ++i) EXPECT_EQ(lines[i], QByteArray("0"));
    // Even loudness and tag titles: off, at the default target.
    EXPECT_EQ(lines.mid(36), (QList<QByteArray>{"0", "0", "-16"}));
}

TEST_F(Settings, RepeatAndRandomLines)
{
    // A file of the 32 lines written before the Repeat and Random lines were
    // kept, with "1" on the reserved lines: all four stay off. Lines 33 to 36
    // are read as the check boxes' lines are ("1" exactly), each on its own.
    struct Case {
        const char* name;
        QByteArray tail;  // after line 32
        bool serverRepeat, serverRandom, castRepeat, castRandom;
    };
    const Case cases[] = {
        {"32 lines", "", false, false, false, false},
        {"all ticked", "1\r\n1\r\n1\r\n1\r\n", true, true, true, true},
        {"each apart", "0\r\n1\r\n1\r\n0\r\n", false, true, true, false},
        {"loose values", "1 \r\n01\r\ntrue\r\n1", false, false, false, true},
        {"only line 33", "1\r\n", true, false, false, false},
        {"later lines of others", "1\r\n0\r\n0\r\n1\r\n-3.5\r\nx\r\n", true, false, false, true},
    };
    const QByteArray first12 = "128000\r\n/\r\n0\r\n127.0.0.1:8000\r\nrosewood\r\nRadio Stream\r\n\r\n\r\n\r\n0\r\n1\r\n128\r\n";
    const QByteArray first32 = first12 + QByteArray("1\r\n").repeated(20);
    ASSERT_EQ(splitLines(first32).size(), 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file(), first32 + c.tail);
        Window w(dir.path());
        auto& ui = w.form->ui();
        EXPECT_EQ(ui.ChBrepeat->isChecked(), c.serverRepeat);
        EXPECT_EQ(ui.chk_random1->isChecked(), c.serverRandom);
        EXPECT_EQ(ui.chk_repeat->isChecked(), c.castRepeat);
        EXPECT_EQ(ui.chk_random2->isChecked(), c.castRandom);
        EXPECT_EQ(ui.cb_Bitrate->currentText(), QStringLiteral("128")) << "line 12 unchanged";
    }
}

TEST_F(Settings, ShortOrUnreadableFileFallsBackToDefaults)
{
    writeFile(file(), "64000\nx\n8081");  // three lines, LF only, last unterminated
    {
        Window w(dir.path());
        auto& ui = w.form->ui();
        EXPECT_EQ(ui.CBrates->currentText(), QStringLiteral("64000"));
        EXPECT_EQ(w.form->RememberedScanFolder, QStringLiteral("x"));
        EXPECT_EQ(ui.Eport->text(), QStringLiteral("8081"));
        EXPECT_EQ(ui.ed_server->text(), QStringLiteral("127.0.0.1:8000"));
        EXPECT_TRUE(ui.chk_AutoReconnect->isChecked());
        EXPECT_EQ(ui.cb_Bitrate->currentText(), QStringLiteral("128"));
    }
    // A folder where the file should be: unreadable, all defaults, start-up
    // goes on; the close cannot replace it and says so.
    QFile::remove(file());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Settings.ini")));
    Window w(dir.path());
    EXPECT_EQ(w.form->ui().Eport->text(), QStringLiteral("0"));
    w.close();
    ASSERT_EQ(w.dialogs.boxes.size(), 1u);
    EXPECT_TRUE(w.dialogs.boxes[0].text.startsWith(QStringLiteral("Cannot create file ")));
}

namespace {

// While it lives, files may grow to at most 'bytes' (a disk that fills up),
// for root too; a write beyond it fails with EFBIG instead of a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_ {};
    sighandler_t oldHandler_ = SIG_DFL;
    bool ok_ = false;
};

QStringList settingsFilesIn(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral("Settings.ini*")}, QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

// A write that fails keeps the old file whole and leaves nothing behind:
// whether no new file can be made next to it (a folder without write
// rights, checked as an unprivileged user so that it holds when the tests
// run as root) or the disk fills up halfway through the new one (a file
// size limit, which binds root too). A write in place would lose the old
// file either way: the file itself stays writable in both cases.
TEST(SettingsFile, WriteFailureKeepsTheOldFile)
{
    SettingsValues bigger = SettingsValues::defaults();
    bigger.streamName = QString(400, QLatin1Char('n'));
    bigger.streamDescription = QString(400, QLatin1Char('d'));
    ASSERT_GT(joinLines(bigger.toLines()).size(), 800);

    enum class Failure { FolderNotWritable, DiskFull };
    for (Failure failure : {Failure::FolderNotWritable, Failure::DiskFull}) {
        SCOPED_TRACE(failure == Failure::FolderNotWritable ? "folder not writable" : "disk full");
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/Settings.ini");
        writeFile(path, "old\r\n");
        ASSERT_TRUE(writeSettingsFile(path, SettingsValues::defaults()));
        ASSERT_EQ(readAll(path), kDefaultsFile);

        bool written = true;
        if (failure == Failure::FolderNotWritable) {
            // Folder and file belong to the user who writes: the file could
            // be rewritten in place, the folder takes no new file.
            const QByteArray folder = QFile::encodeName(dir.path());
            const QByteArray file = QFile::encodeName(path);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(folder.constData(), testfs::kUnprivilegedUid, testfs::kUnprivilegedUid), 0);
                ASSERT_EQ(::chown(file.constData(), testfs::kUnprivilegedUid, testfs::kUnprivilegedUid), 0);
            }
            ASSERT_EQ(::chmod(folder.constData(), 0500), 0);
            {
                testfs::AsUnprivilegedUser user;
                const int fd = ::open(file.constData(), O_WRONLY);  // no truncation
                EXPECT_GE(fd, 0) << "the file itself must stay writable";
                if (fd >= 0) ::close(fd);
                written = writeSettingsFile(path, bigger);
            }
            ::chmod(folder.constData(), 0700);
        } else {
            // Room for less than half of the new file.
            FileSizeLimit limit(kDefaultsFile.size() * 2);
            ASSERT_TRUE(limit.ok());
            written = writeSettingsFile(path, bigger);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(readAll(path), kDefaultsFile);
        EXPECT_EQ(settingsFilesIn(dir.path()), QStringList{QStringLiteral("Settings.ini")}) << "a temporary left over";
    }
}

// The same through the window: the close says it cannot write, and the
// settings of the last good close are still there.
TEST_F(Settings, ACloseThatCannotWriteKeepsTheLastGoodFile)
{
    {
        Window w(dir.path());
        w.close();
    }
    ASSERT_EQ(readAll(file()), kDefaultsFile);
    Window w(dir.path());
    w.form->ui().ed_desc->setText(QString(600, QLatin1Char('d')));
    {
        FileSizeLimit limit(kDefaultsFile.size() * 2);
        ASSERT_TRUE(limit.ok());
        w.close();
    }
    ASSERT_EQ(w.dialogs.boxes.size(), 1u);
    EXPECT_TRUE(w.dialogs.boxes[0].text.startsWith(QStringLiteral("Cannot create file "))) << w.dialogs.boxes[0].text.toStdString();
    EXPECT_EQ(readAll(file()), kDefaultsFile);
    EXPECT_EQ(settingsFilesIn(dir.path()), QStringList{QStringLiteral("Settings.ini")});
}

// The remembered scan folder is a file name: its bytes come back exactly,
// also when they are not valid UTF-8.
TEST(SettingsFile, TheScanFolderKeepsItsBytes)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/Settings.ini");
    SettingsValues values = SettingsValues::defaults();
    values.scanFolder = fileNameFromBytes("/music/D\xE9j\xE0");
    values.streamName = QStringLiteral("Caf\u00E9 Radio");
    ASSERT_TRUE(writeSettingsFile(path, values));
    const QByteArray bytes = readAll(path);
    EXPECT_TRUE(bytes.startsWith("128000\r\n/music/D\xE9j\xE0\r\n")) << bytes.left(40).toStdString();
    EXPECT_TRUE(bytes.contains("Caf\xC3\xA9 Radio\r\n"));
    const SettingsValues back = readSettingsFile(path);
    EXPECT_EQ(back.scanFolder, values.scanFolder);
    EXPECT_EQ(back.streamName, values.streamName);
}

TEST_F(Settings, EvenLoudnessAndTagTitlesComeAfterTheDescribedLines)
{
    const QByteArray described = kDefaultsFile.left(kDefaultsFile.size() - QByteArray("0\r\n0\r\n-16\r\n").size());
    struct Case {
        const char* what;
        QByteArray tail;  // lines 37 and after
        bool even, tags;
        double target;
        QByteArray writtenTail;
    } cases[] = {
        {"a file from before these lines", "", false, false, -16, "0\r\n0\r\n-16\r\n"},
        {"both on, another target", "1\r\n1\r\n-20\r\n", true, true, -20, "1\r\n1\r\n-20\r\n"},
        {"one on, no target line", "0\r\n1\r\n", false, true, -16, "0\r\n1\r\n-16\r\n"},
        {"a target out of range", "1\r\n0\r\n-80\r\n", true, false, -16, "1\r\n0\r\n-16\r\n"},
        {"a target that is no number", "1\r\n0\r\nloud\r\n", true, false, -16, "1\r\n0\r\n-16\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file(), described + c.tail);
        Window w(dir.path());
        EXPECT_EQ(w.form->chk_EvenLoudness->isChecked(), c.even);
        EXPECT_EQ(w.form->chk_TagTitles->isChecked(), c.tags);
        ASSERT_NE(w.form->trackInfo(), nullptr);
        EXPECT_EQ(w.form->trackInfo()->evenLoudness(), c.even);
        EXPECT_EQ(w.form->trackInfo()->tagTitles(), c.tags);
        EXPECT_EQ(w.form->trackInfo()->targetLufs(), c.target);
        w.close();
        // The described lines as they were, byte for byte.
        EXPECT_EQ(readAll(file()), described + c.writtenTail);
    }
}

TEST_F(Settings, TheOperatorsClicksAreKeptAChangeForThisRunIsNot)
{
    {
        Window w(dir.path());
        w.form->chk_TagTitles->click();
        // As the command line does it: for this run.
        w.form->setTrackOptionsForThisRun(true, std::nullopt, -23.0);
        EXPECT_TRUE(w.form->chk_EvenLoudness->isChecked());
        EXPECT_TRUE(w.form->trackInfo()->evenLoudness());
        EXPECT_TRUE(w.form->trackInfo()->tagTitles());
        EXPECT_EQ(w.form->trackInfo()->targetLufs(), -23.0);
        w.close();
    }
    const QList<QByteArray> lines = splitLines(readAll(file()));
    ASSERT_EQ(lines.size(), 39);
    EXPECT_EQ(lines.mid(36), (QList<QByteArray>{"0", "1", "-16"}));
}
