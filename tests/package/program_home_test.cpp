// Which folder keeps the program's files: the program folder itself when it
// is a portable one, the user's data folder when the program is installed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "util/ProgramHome.h"

namespace {

void touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

}  // namespace

TEST(ProgramHome, PortableUnlessMarkedInstalledOrNotWritable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString data = dir.path() + QStringLiteral("/data/Orvane");

    const QString portable = dir.path() + QStringLiteral("/portable");
    ASSERT_TRUE(QDir().mkpath(portable));
    const QString installed = dir.path() + QStringLiteral("/installed");
    ASSERT_TRUE(QDir().mkpath(installed));
    touch(installed + u'/' + QString::fromLatin1(kInstalledMarker));

    struct Case {
        const char* name;
        QString install;
        QString dataFolder;
        bool portable;
        QString home;
    };
    const Case cases[] = {
        {"writable program folder", portable, data, true, portable},
        // Even a user who may write there (root in /usr/lib/orvane) keeps
        // the installed folder clean.
        {"installed folder", installed, data, false, data},
        {"missing folder", dir.path() + QStringLiteral("/none"), data, false, data},
        {"no data folder known", installed, QString(), true, installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramFolders f = chooseProgramFolders(c.install, c.dataFolder);
        EXPECT_EQ(f.portable, c.portable);
        EXPECT_EQ(f.home, c.home);
        EXPECT_EQ(f.install, c.install);
    }
}

TEST(ProgramHome, DataFolderIsTheApplicationDataFolderOfOrvane)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    int argc = 1;
    char name[] = "program_home_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The local server's launcher has a name of its own, yet must find the
    // same folder as the program.
    QCoreApplication::setApplicationName(QStringLiteral("#32770"));
    const QString fromLauncher = orvaneDataFolder();
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    EXPECT_EQ(fromLauncher, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    EXPECT_EQ(fromLauncher, dir.path() + QStringLiteral("/Orvane"));
    qunsetenv("XDG_DATA_HOME");
}

TEST(ProgramHome, PrivateFoldersAreMadeWithTheirParents)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + QStringLiteral("/a/b/Orvane");
    ASSERT_TRUE(makePrivateFolder(folder));
    for (const QString& made : {dir.path() + QStringLiteral("/a"), folder}) {
        EXPECT_EQ(QFileInfo(made).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                   QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions())
            << made.toStdString();
    }
    EXPECT_TRUE(makePrivateFolder(folder));  // already there
    touch(dir.path() + QStringLiteral("/file"));
    EXPECT_FALSE(makePrivateFolder(dir.path() + QStringLiteral("/file/sub")));
}
