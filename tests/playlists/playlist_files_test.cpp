// m3u files, entry names, the recursive file search and the folder picker.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/statfs.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>

#include "FsHelpers.h"
#include "ui/ErrorDisplay.h"
#include "playlists/M3uFile.h"
#include "playlists/PlayListEditor.h"
#include "playlists/PlayListLoader.h"
#include "ui/TrackNames.h"
#include "support/ScriptedDialogs.h"
#include "util/FileNames.h"
#include "util/FileSearch.h"
#include "ui/FolderPicker.h"

using testfs::readBytes;
using testfs::writeBytes;

namespace {

// Returns the message of the UserError that fn throws, or "<no error>" when it throws none, so an
// expected failure compares as one string. Other exception types pass through to the test.
QString userErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const UserError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

// parsePlayList splits at CR LF, a lone CR or a lone LF, drops lines with # in the first column
// and keeps a blank line as an empty entry. For example "a\r\n\rb" gives "a", "", "b": CR LF ends
// "a", and the lone CR ends an empty line.
TEST(M3uReading, LineRulesTable)
{
    // The UTF-8 form of U+FEFF. Only one copy at the very start of the bytes is removed, so a
    // header right after it still counts as a comment, and later copies stay in their entries.
    const QByteArray bom("\xEF\xBB\xBF");
    struct Case {
        const char* what;
        QByteArray bytes;
        QList<QByteArray> entries;  // as UTF-8 bytes
    } cases[] = {
        {"extended header and info lines are comments; a blank line is an empty entry",
         "#EXTM3U\r\n#EXTINF:123,Artist - Title\r\nC:\\a.mp3\r\n\r\nC:\\b.mp3\r\n", {"C:\\a.mp3", "", "C:\\b.mp3"}},
        {"a # inside a line means nothing", "x.mp3 #1\r\n", {"x.mp3 #1"}},
        {"only a # in the first column makes a comment", " #x.mp3\r\n#\r\n", {" #x.mp3"}},
        {"lone LF ends lines", "a\nb\n\nc\n", {"a", "b", "", "c"}},
        {"lone CR ends lines", "a\rb\r\rc\r", {"a", "b", "", "c"}},
        {"CR LF then a lone CR", "a\r\n\rb", {"a", "", "b"}},
        {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
        {"last line without a line end counts", "a\r\nb", {"a", "b"}},
        {"nothing after the last line end", "a\r\n", {"a"}},
        {"a single line end is one empty entry", "\r\n", {""}},
        {"the first NUL ends the text", QByteArray("a\r\nb\0c\r\nd", 10), {"a", "b"}},
        {"NUL at the start", QByteArray("\0a\r\n", 4), {}},
        {"a leading byte-order mark is dropped: the header stays a comment", bom + "#EXTM3U\r\nx.mp3\r\n", {"x.mp3"}},
        {"a leading byte-order mark is dropped: the first path names its file", bom + "/m/a.mp3\r\n", {"/m/a.mp3"}},
        {"only the leading mark goes", bom + bom + "a\r\n" + bom + "b", {bom + "a", bom + "b"}},
        {"nothing trimmed, unquoted or resolved", "  music\\a.mp3 \r\n\"q.mp3\"\r\n../b.ogg\r\n",
         {"  music\\a.mp3 ", "\"q.mp3\"", "../b.ogg"}},
        {"tabs and non-ASCII kept", "\tÄ/ß.mp3\r\n", {"\tÄ/ß.mp3"}},
        {"empty file", "", {}},
        {"comments only", "#EXTM3U\r\n#EXTINF:1,x\r\n", {}},
    };
    for (const Case& c : cases) {
        QList<QByteArray> got;
        // Entries come back as QString; comparing their UTF-8 bytes lets the table hold plain byte
        // literals, non-ASCII ones included.
        for (const QString& e : parsePlayList(c.bytes)) got << e.toUtf8();
        EXPECT_EQ(got, c.entries) << c.what;
    }
}

// In these cases text may hold tabs, line ends, vertical tabs, form feeds and any byte from 0x80
// up, and may end in NUL padding. An escape, a DEL, or a NUL with more text after it makes the
// bytes no text, and readPlayList then throws with "(not a text file)" added to its message.
TEST(M3uReading, FilesThatAreNoTextAreRefused)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool text;
    } cases[] = {
        {"a program", QByteArray("\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0", 20), false},
        {"a PNG image", QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), false},
        {"an MP3 file with its tag", QByteArray("ID3\x04\0\0\0\0\x01\x7F", 10), false},
        {"an MP4 file (a NUL first, then content)", QByteArray("\0\0\0\x20" "ftypM4A ", 12), false},
        {"UTF-16 text", QByteArray("\xFF\xFE/\0a\0.\0m\0p\0" "3\0\r\0\n\0", 20), false},
        {"text, a NUL, then more text", QByteArray("a\r\nb\0c\r\nd", 10), false},
        {"an escape character", "/m/\x1B[31ma.mp3\r\n", false},
        {"DEL", "/m/a\x7F.mp3\r\n", false},
        {"plain entries", "#EXTM3U\r\n/m/a.mp3\n", true},
        {"tabs, form feeds and UTF-8 kept", "\t/m/\xC3\x84.mp3\f\r\n\v", true},
        {"NUL padding after the text", QByteArray("/m/a.mp3\r\n\0\0\0", 13), true},
        {"Latin-1 bytes", "/m/\xE4.mp3\r\n", true},
        {"empty", "", true},
    };
    // One file is rewritten for each case, so readPlayList always reads that case's own bytes.
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isPlayListText(c.bytes), c.text);
        const QString file = dir.path() + "/list.m3u";
        ASSERT_TRUE(writeBytes(file, c.bytes));
        // Readable text must give exactly what the byte parser gives, so reading a file adds no
        // rules of its own.
        if (c.text)
            EXPECT_EQ(readPlayList(file), parsePlayList(c.bytes));
        else
            EXPECT_EQ(userErrorOf([&] { readPlayList(file); }), "Cannot open file " + file + " (not a text file)");
    }
}

// writePlayList ends every line, the last one too, with CR LF, and adds no header and no mark. An
// empty list therefore gives an empty file, and {""} gives one bare line end. A U+FEFF the caller
// puts in front is written as its three UTF-8 bytes.
TEST(M3uWriting, ExactBytes)
{
    struct Case {
        QStringList lines;
        QByteArray bytes;
    } cases[] = {
        {{"A", "B"}, "A\r\nB\r\n"},
        {{}, ""},
        {{""}, "\r\n"},
        {{"#note", " x ", ""}, "#note\r\n x \r\n\r\n"},
        {{QChar(0xFEFF) + QString("#EXTM3U")}, "\xEF\xBB\xBF#EXTM3U\r\n"},
    };
    QTemporaryDir dir;
    const QString file = dir.path() + "/out.m3u";
    for (const Case& c : cases) {
        writePlayList(file, c.lines);
        EXPECT_EQ(readBytes(file), c.bytes) << c.lines.join('|').toStdString();
    }
    // A line written with "#" is a comment when read back; the others return.
    writePlayList(file, {"/m/a.mp3", "#note", "", "/m/b.mp3"});
    // The "#note" line is dropped by the reader, while the empty line comes back as an empty
    // entry.
    EXPECT_EQ(readPlayList(file), QStringList({"/m/a.mp3", "", "/m/b.mp3"}));
}

// A 5000-byte file replaced by "a" must shrink to three bytes, and an empty list must shrink it to
// 0, so the old content never shows through past the new end.
TEST(M3uWriting, ReplacesAnExistingFileWhole)
{
    QTemporaryDir dir;
    const QString file = dir.path() + "/list.m3u";
    ASSERT_TRUE(writeBytes(file, QByteArray(5000, 'x')));
    writePlayList(file, {"a"});
    EXPECT_EQ(readBytes(file), QByteArray("a\r\n"));
    writePlayList(file, {});
    EXPECT_EQ(QFileInfo(file).size(), 0);
    // Hidden names are listed too, so a second file left beside the list by the write would make
    // this fail.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"list.m3u"}));
}

// Every failure throws a UserError that names the path. Reading gives "Cannot open file" and
// writing gives "Cannot create file", whether the path is missing, is a folder or lacks rights.
TEST(M3uFailures, MessagesNameTheFile)
{
    QTemporaryDir dir;
    // A temporary folder is private to its owner; opening it up lets the unprivileged file user
    // reach the files inside.
    testfs::openUp(dir.path());
    const QString missing = dir.path() + "/gone.m3u";
    EXPECT_EQ(userErrorOf([&] { readPlayList(missing); }), "Cannot open file " + missing);
    EXPECT_EQ(userErrorOf([&] { readPlayList(dir.path()); }), "Cannot open file " + dir.path());

    const QString locked = dir.path() + "/locked.m3u";
    ASSERT_TRUE(writeBytes(locked, "a\r\n"));
    // The file gets no permission bits at all. Root would still read it, which is why the read
    // below runs as the unprivileged file user.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    {
        testfs::AsUnprivilegedUser user;
        EXPECT_EQ(userErrorOf([&] { readPlayList(locked); }), "Cannot open file " + locked);
    }

    const QString noFolder = dir.path() + "/no/such/folder/x.m3u";
    // A folder missing from the path is not created by writePlayList.
    EXPECT_EQ(userErrorOf([&] { writePlayList(noFolder, {"a"}); }), "Cannot create file " + noFolder);
    EXPECT_EQ(userErrorOf([&] { writePlayList(dir.path(), {"a"}); }), "Cannot create file " + dir.path());

    // A folder and an existing list the user may not write: the list stays.
    const QString kept = dir.path() + "/kept.m3u";
    ASSERT_TRUE(writeBytes(kept, "old\r\n"));
    {
        testfs::AsUnprivilegedUser user;
        // The write is refused here, and the check after the block requires the old bytes to
        // remain, so a failed write must not empty or remove the existing list.
        EXPECT_EQ(userErrorOf([&] { writePlayList(kept, {"new"}); }), "Cannot create file " + kept);
    }
    EXPECT_EQ(readBytes(kept), QByteArray("old\r\n"));
}

// displayName is the part after the last slash, and extensionOf is the part from the last dot of
// that name on; ".hidden" is all extension, so its title is empty. folderOf is the part before the
// last slash: "/" for a file at the root and "" for a bare name. A dot in a folder name, as in
// "/music.d/README", gives no extension.
TEST(TrackNames, PartsOfAFullName)
{
    struct Case {
        const char *path, *display, *title, *extension, *folder;
    } cases[] = {
        {"/music/a.mp3", "a.mp3", "a", ".mp3", "/music"},
        {"/d/music/x.y.ogg", "x.y.ogg", "x.y", ".ogg", "/d/music"},
        {"/x.mp3", "x.mp3", "x", ".mp3", "/"},
        {"/music/README", "README", "README", "", "/music"},
        {"/music.d/README", "README", "README", "", "/music.d"},
        {"/music/.hidden", ".hidden", "", ".hidden", "/music"},
        {"/music/a.MP3", "a.MP3", "a", ".MP3", "/music"},
        {"relative.m3u", "relative.m3u", "relative", ".m3u", ""},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(displayName(path), QString::fromUtf8(c.display)) << c.path;
        EXPECT_EQ(withoutExtension(displayName(path)), QString::fromUtf8(c.title)) << c.path;
        EXPECT_EQ(extensionOf(path), QString::fromUtf8(c.extension)) << c.path;
        EXPECT_EQ(folderOf(path), QString::fromUtf8(c.folder)) << c.path;
    }
    // joinPath adds a slash only when the folder does not already end in one, so "/" and "/music/"
    // give no doubled slash.
    EXPECT_EQ(joinPath("/", "b.mp3"), "/b.mp3");
    EXPECT_EQ(joinPath("/music", "b.mp3"), "/music/b.mp3");
    EXPECT_EQ(joinPath("/music/", "b.mp3"), "/music/b.mp3");
    // Only A to Z are lowered.
    EXPECT_EQ(asciiLower(QString::fromUtf8(".M3U.ÄÖ")), QString::fromUtf8(".m3u.ÄÖ"));
}

// filesOfType lists the regular files of one folder, not its subfolders, whose extension matches
// regardless of letter case. Hidden and read-only files count. A link counts by what it points to:
// linked.mp3 leads to a file and is taken, while folderlink.mp3 leads to a folder and is not.
// e.mp3.bak does not match, because only the last extension counts.
TEST(FilesOfType, MatchesTheExtensionRegardlessOfCaseFilesOnly)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    for (const char* name : {"a.MP3", "b.mp3", "c.wav", ".h.mp3", "e.mp3.bak", "ro.mp3", "noext"})
        ASSERT_TRUE(writeBytes(d + "/" + name, "x"));
    // Read-only for the owner: being listed must not depend on write rights.
    QFile::setPermissions(d + "/ro.mp3", QFileDevice::ReadOwner);
    ASSERT_TRUE(QDir(d).mkdir("d.mp3"));
    ASSERT_TRUE(QFile::link(d + "/c.wav", d + "/linked.mp3"));
    ASSERT_TRUE(QFile::link(d + "/d.mp3", d + "/folderlink.mp3"));

    // Only the set of names is compared here, so it is sorted first; the listing order has a test
    // of its own below.
    QStringList mp3 = filesOfType(d, ".mp3");
    std::sort(mp3.begin(), mp3.end());
    EXPECT_EQ(mp3, QStringList({d + "/.h.mp3", d + "/a.MP3", d + "/b.mp3", d + "/linked.mp3", d + "/ro.mp3"}));

    // No extension: every file of the folder, still no folders.
    EXPECT_EQ(filesOfType(d, QString()).size(), 8);
    // The eight files of the no-extension count are the seven written plus linked.mp3; d.mp3 and
    // folderlink.mp3 are folders. A folder that does not exist gives an empty list instead of an
    // error.
    EXPECT_TRUE(filesOfType(d + "/missing", ".mp3").isEmpty());
}

namespace {

// True when list is a depth-first listing: every folder's files come before
// anything of its subfolders, and everything below a folder forms one block.
::testing::AssertionResult isDepthFirst(const QStringList& list)
{
    // Each entry is checked against its folder F. No earlier entry may lie in a folder strictly
    // below F, and the entries whose folder is F or lies below it must form one unbroken run. The
    // "/" appended before each startsWith keeps "/a/bc" from counting as below "/a/b".
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString folder = folderOf(list[i]);
        // Once a subfolder of this file's folder has been listed, no more
        // files of the folder itself may follow.
        for (qsizetype j = 0; j < i; ++j)
            if (folderOf(list[j]).startsWith(folder + "/") && folderOf(list[j]) != folder)
                return ::testing::AssertionFailure() << list[i].toStdString() << " after " << list[j].toStdString();
        // A folder's block is contiguous.
        qsizetype first = -1, last = -1;
        // first and last bound the span of entries inside F's subtree. Since list[i] itself lies
        // in F, first is never -1 by the time the split check runs.
        for (qsizetype j = 0; j < list.size(); ++j)
            if ((folderOf(list[j]) + "/").startsWith(folder + "/")) {
                if (first < 0) first = j;
                last = j;
            }
        for (qsizetype j = first; j <= last; ++j)
            if (!(folderOf(list[j]) + "/").startsWith(folder + "/"))
                return ::testing::AssertionFailure() << folder.toStdString() << " is split by " << list[j].toStdString();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// FindFilesRecursive appends the matches of the start folder and then descends into each subfolder
// as one whole subtree. Below the start, folders whose names begin with a dot are skipped, but
// files whose names begin with a dot are taken. Empty folders add nothing.
TEST(FindFilesRecursive, OwnFilesFirstThenSubfoldersDepthFirstWithoutDotFolders)
{
    QTemporaryDir dir;
    const QString a = dir.path() + "/.music";  // the starting folder may itself begin with a dot
    for (const char* name : {"1.mp3", ".dot.mp3", "b/2.mp3", "b/x/5.mp3", "b/x/y/8.flac", "c/3.mp3", "c/3b.txt",
                             ".git/4.mp3", "b/.cache/6.mp3", "b/x/.deep/7.mp3", "noext"})
        ASSERT_TRUE(writeBytes(a + "/" + name, "x"));
    ASSERT_TRUE(QDir(a).mkpath("empty/inner"));

    // The line already in the list must survive, which shows the search appends without clearing.
    QStringList list{"kept line"};
    FindFilesRecursive(list, a, "*.*");
    ASSERT_EQ(list.value(0), "kept line");
    list.removeFirst();

    QStringList sorted = list;
    std::sort(sorted.begin(), sorted.end());
    QStringList expected;
    for (const char* name : {"/.dot.mp3", "/1.mp3", "/b/2.mp3", "/b/x/5.mp3", "/b/x/y/8.flac", "/c/3.mp3",
                             "/c/3b.txt", "/noext"})
        expected << a + name;
    std::sort(expected.begin(), expected.end());
    // The sorted compare checks which names were found; the order is left to isDepthFirst.
    EXPECT_EQ(sorted, expected);
    EXPECT_TRUE(isDepthFirst(list)) << list.join("\n").toStdString();

    // A trailing "/" on the starting folder adds no second one.
    QStringList withSlash;
    // A start given with a trailing slash must produce the very same paths, so no name carries
    // "//".
    FindFilesRecursive(withSlash, a + "/", "*.*");
    EXPECT_EQ(withSlash, list);

    // A narrower mask matches case-insensitively; "*.*" and "*" take names
    // without a dot too.
    QStringList upper;
    // Five names match: 1.mp3, .dot.mp3, b/2.mp3, b/x/5.mp3 and c/3.mp3. The copies in .git,
    // .cache and .deep stay out.
    FindFilesRecursive(upper, a, "*.MP3");
    EXPECT_EQ(upper.size(), 5);
    QStringList star;
    // "*" finds the same eight names as "*.*", noext included.
    FindFilesRecursive(star, a, "*");
    EXPECT_EQ(star.size(), list.size());
}

TEST(FolderListing, NamesComeInNameOrderLetterCaseIgnored)
{
    // The file system hands names out in no useful order; a folder's tracks
    // and subfolders come in name order, as a folder listing shows them.
    QTemporaryDir dir;
    const QString d = dir.path();
    for (const char* name : {"b.mp3", "C.mp3", "a.mp3", "A.mp3", "10 ten.mp3", "2 two.mp3", "zz/1.mp3", "Mid/1.mp3",
                             "aa/1.mp3"})
        ASSERT_TRUE(writeBytes(d + "/" + name, "x"));
    const QStringList expectedFiles{d + "/10 ten.mp3", d + "/2 two.mp3", d + "/A.mp3", d + "/a.mp3", d + "/b.mp3",
                                    d + "/C.mp3"};
    // Names compare without regard to letter case and character by character, so "10 ten" comes
    // before "2 two". Names that differ only in case come out here as A.mp3, then a.mp3.
    EXPECT_EQ(filesOfType(d, ".mp3"), expectedFiles);
    QStringList all;
    FindFilesRecursive(all, d, "*.*");
    const QStringList expectedAll =
        expectedFiles + QStringList{d + "/aa/1.mp3", d + "/Mid/1.mp3", d + "/zz/1.mp3"};
    // The recursive search lists all of a folder's own files before any subfolder, and takes the
    // subfolders in the same case-blind order: aa, Mid, zz.
    EXPECT_EQ(all, expectedAll);
}

// Each real folder is searched once, wherever a link reaches it first, so loops of links end and
// no file comes twice. "0z" sorts before b, c and z, so z's tree is listed under the 0z path. The
// links up, me and tob lead to folders that are already searched or being searched. A dangling
// link that matches the mask is still listed as a name.
TEST(FindFilesRecursive, EveryFolderOnceHoweverManyLinksLeadToIt)
{
    QTemporaryDir dir;
    const QString a = dir.path() + "/a";
    for (const char* name : {"1.mp3", "b/2.mp3", "c/3.mp3", "z/4.mp3", "z/deep/5.mp3"})
        ASSERT_TRUE(writeBytes(a + "/" + name, "x"));
    ASSERT_TRUE(QFile::link(a, a + "/b/up"));             // back to the top
    ASSERT_TRUE(QFile::link(a + "/b", a + "/b/me"));      // to itself
    ASSERT_TRUE(QFile::link(dir.path(), a + "/c/root"));  // above the starting folder
    ASSERT_TRUE(QFile::link(a + "/b", a + "/c/tob"));     // to a sibling searched before
    ASSERT_TRUE(QFile::link(a + "/z", a + "/0z"));        // to a sibling tree, met before the tree itself
    ASSERT_TRUE(QFile::link(a + "/nowhere", a + "/c/dangling.mp3"));

    QStringList list;
    FindFilesRecursive(list, a, "*.*");
    // The tree behind 0z is searched where it is met first, and not again
    // as z; through c/root only dir/a is found, and it is searched already.
    EXPECT_EQ(list, QStringList({a + "/1.mp3", a + "/0z/4.mp3", a + "/0z/deep/5.mp3", a + "/b/2.mp3",
                                 a + "/c/3.mp3", a + "/c/dangling.mp3"}));
}

// The first asserts make sure /proc and /sys really are those file systems on this machine, so the
// test cannot pass merely because they are absent.
TEST(FindFilesRecursive, PseudoFileSystemsAreNotEntered)
{
    struct statfs fs;
    ASSERT_EQ(::statfs("/proc", &fs), 0);
    ASSERT_EQ(fs.f_type, PROC_SUPER_MAGIC) << "/proc is not mounted here";
    ASSERT_EQ(::statfs("/sys", &fs), 0);
    ASSERT_EQ(fs.f_type, SYSFS_MAGIC) << "/sys is not mounted here";

    // Links into them (/proc is full of links back to "/", /sys of links
    // between its own folders), and the folders themselves as the start.
    QTemporaryDir dir;
    const QString t = dir.path() + "/t";
    ASSERT_TRUE(writeBytes(t + "/x.mp3", "x"));
    ASSERT_TRUE(QFile::link("/proc", t + "/proc"));
    ASSERT_TRUE(QFile::link("/sys", t + "/sys"));
    ASSERT_TRUE(QFile::link("/proc/self", t + "/self"));
    ASSERT_TRUE(QFile::link("/sys/class", t + "/class"));
    QStringList list;
    // Only x.mp3 may appear: none of the four links into /proc or /sys is followed.
    FindFilesRecursive(list, t, "*.*");
    EXPECT_EQ(list, QStringList({t + "/x.mp3"}));

    // Given directly as the starting folder, each of these yields nothing either.
    for (const char* start : {"/proc", "/sys", "/sys/kernel", "/proc/self"}) {
        QStringList none;
        FindFilesRecursive(none, start, "*.*");
        EXPECT_TRUE(none.isEmpty()) << start << ": " << none.size() << " names";
    }
}

// A pseudo file system is recognized both by the f_type number that statfs reports and by the type
// name a mount table gives. A zero number, an empty name and an unlisted name such as "procfs2"
// count as ordinary, so an unknown file system is still searched. "fuse.sshfs", tmpfs and overlay
// count as ordinary too.
TEST(FindFilesRecursive, PseudoFileSystemTypesTable)
{
    struct Magic {
        unsigned long magic;
        bool pseudo;
    } magics[] = {
        {PROC_SUPER_MAGIC, true},    {SYSFS_MAGIC, true},         {DEVPTS_SUPER_MAGIC, true},
        {CGROUP_SUPER_MAGIC, true},  {CGROUP2_SUPER_MAGIC, true}, {DEBUGFS_MAGIC, true},
        {TRACEFS_MAGIC, true},       {SECURITYFS_MAGIC, true},    {PSTOREFS_MAGIC, true},
        {BPF_FS_MAGIC, true},        {0x62656570, true} /* configfs */, {0x65735543, true} /* fusectl */,
        {0x19800202, true} /* mqueue */, {HUGETLBFS_MAGIC, true}, {BINFMTFS_MAGIC, true},
        {AUTOFS_SUPER_MAGIC, true},  {EFIVARFS_MAGIC, true},      {SELINUX_MAGIC, true},
        {EXT4_SUPER_MAGIC, false},   {TMPFS_MAGIC, false},        {BTRFS_SUPER_MAGIC, false},
        {OVERLAYFS_SUPER_MAGIC, false}, {NFS_SUPER_MAGIC, false}, {0x58465342, false} /* xfs */,
        {0x4d44, false} /* vfat */,  {0x65735546, false} /* fuse */, {0, false},
    };
    for (const Magic& m : magics) EXPECT_EQ(isPseudoFileSystemMagic(m.magic), m.pseudo) << std::hex << m.magic;

    struct Type {
        const char* type;
        bool pseudo;
    } types[] = {
        {"proc", true},    {"sysfs", true},       {"devtmpfs", true},   {"devpts", true},   {"cgroup", true},
        {"cgroup2", true}, {"debugfs", true},     {"tracefs", true},    {"securityfs", true}, {"pstore", true},
        {"bpf", true},     {"configfs", true},    {"fusectl", true},    {"mqueue", true},   {"hugetlbfs", true},
        {"binfmt_misc", true}, {"autofs", true},  {"efivarfs", true},   {"selinuxfs", true},
        {"ext4", false},   {"tmpfs", false},      {"overlay", false},   {"btrfs", false},   {"xfs", false},
        {"vfat", false},   {"nfs4", false},       {"fuse.sshfs", false}, {"", false},       {"procfs2", false},
    };
    for (const Type& t : types) EXPECT_EQ(isPseudoFileSystemType(t.type), t.pseudo) << t.type;
}

// With a predicate and a FileSearchControl, the search counts accepted names in control.taken and
// watches control.stop. Once stop is set, it ends and keeps whatever it has already appended.
TEST(FindFilesRecursive, StopsWhenAskedKeepingWhatItTookAndCounts)
{
    QTemporaryDir dir;
    const QString a = dir.path() + "/a";
    for (const char* name : {"1.mp3", "2.txt", "s/3.mp3", "t/4.mp3"}) ASSERT_TRUE(writeBytes(a + "/" + name, "x"));
    auto mp3 = [](const QString& name) { return name.endsWith(".mp3"); };

    FileSearchControl control;
    QStringList all;
    FindFilesRecursive(all, a, mp3, &control);
    EXPECT_EQ(all, QStringList({a + "/1.mp3", a + "/s/3.mp3", a + "/t/4.mp3"}));
    // taken counts the three accepted names, not the four files that were looked at.
    EXPECT_EQ(control.taken.load(), 3);

    // Asked to stop from the first name on: only what was already taken.
    FileSearchControl stopAtOnce;
    QStringList some{"kept"};
    // stop is set as the predicate sees its first name. The test allows either no name or only
    // 1.mp3 after "kept", depending on which name came first and whether it was taken before the
    // stop was seen.
    FindFilesRecursive(
        some, a, [&](const QString& name) { stopAtOnce.stop = true; return mp3(name); }, &stopAtOnce);
    EXPECT_LE(some.size(), 2);
    EXPECT_EQ(some.first(), "kept");
    for (const QString& name : some.mid(1)) EXPECT_EQ(name, a + "/1.mp3");
}

// File names as bytes: the round trip of every kind of byte sequence.
TEST(FileNames, BytesRoundTripAndShownText)
{
    // fileNameFromBytes keeps each byte that is not part of valid UTF-8 as a lone low surrogate of
    // its own, so fileNameToBytes returns the exact bytes, and shownFileName shows U+FFFD in its
    // place. Each byte of a bad sequence is kept separately, so an overlong form, an encoded
    // surrogate or a cut-off sequence shows one U+FFFD per byte, while a real U+FFFD in the name
    // shows as one.
    struct Case {
        const char* what;
        QByteArray bytes;
        QString shown;  // what the screen shows
    } cases[] = {
        {"ASCII", "Song.mp3", u"Song.mp3"_qs},
        {"UTF-8, two and three bytes", "Caf\xC3\xA9 \xE2\x82\xAC.mp3", u"Caf\u00E9 \u20AC.mp3"_qs},
        {"Latin-1 byte", "Caf\xE9.mp3", u"Caf\uFFFD.mp3"_qs},
        {"four bytes: U+10080, whose low surrogate is U+DC80", "\xF0\x90\x82\x80.mp3",
         QString::fromUtf8("\xF0\x90\x82\x80.mp3")},
        {"U+10080 beside kept bytes", "\x80\xF0\x90\x82\x80\xE9", u"\uFFFD"_qs + QString::fromUtf8("\xF0\x90\x82\x80") + u"\uFFFD"_qs},
        {"four bytes, U+1F3B5", "\xF0\x9F\x8E\xB5", QString::fromUtf8("\xF0\x9F\x8E\xB5")},
        {"overlong slash", "a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"_qs},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"_qs},
        {"encoded surrogate", "\xED\xB2\x80", u"\uFFFD\uFFFD\uFFFD"_qs},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"_qs},
        {"truncated at the end", "ab\xE2\x82", u"ab\uFFFD\uFFFD"_qs},
        {"truncated before ASCII", "\xF0\x9F\x8E" "x", u"\uFFFD\uFFFD\uFFFDx"_qs},
        {"lone continuation bytes", "\x80\xBF", u"\uFFFD\uFFFD"_qs},
        {"a real U+FFFD in the name", "\xEF\xBF\xBD", u"\uFFFD"_qs},
        {"U+FEFF (a byte-order mark) inside and at the start", "\xEF\xBB\xBF" "a\xEF\xBB\xBF", u"\uFEFFa\uFEFF"_qs},
        {"every high byte", [] {
             QByteArray b;
             // Every byte from 0x80 to 0xFF is invalid UTF-8 on its own, so the 128 bytes show as
             // 128 replacement characters.
             for (int c = 0x80; c <= 0xFF; ++c) b += char(c);
             return b;
         }(), QString(128, QChar(0xFFFD))},
    };
    for (const Case& c : cases) {
        const QString name = fileNameFromBytes(c.bytes);
        // In the U+10080 cases the UTF-16 form ends in U+DC80, the same unit a kept 0x80 byte
        // uses. Only a low surrogate without a high surrogate before it may be read back as a kept
        // byte, or the real character would come back as the wrong bytes.
        EXPECT_EQ(fileNameToBytes(name), c.bytes) << c.what;
        EXPECT_EQ(shownFileName(name), c.shown) << c.what;
    }
    // Text that never came from bytes is written as UTF-8.
    EXPECT_EQ(fileNameToBytes(u"\u00E9"_qs), QByteArray("\xC3\xA9"));
    // The kept byte is the low surrogate of its own: 0xE9 is U+DCE9.
    EXPECT_EQ(fileNameFromBytes("\xE9"), QString(QChar(0xDCE9)));
}

// A folder the user may not list counts as empty, and the search goes on with its siblings. A
// start folder that does not exist gives no names and no error.
TEST(FindFilesRecursive, AFolderThatCannotBeListedCountsAsEmpty)
{
    QTemporaryDir dir;
    testfs::openUp(dir.path());
    const QString a = dir.path() + "/a";
    for (const char* name : {"1.mp3", "locked/2.mp3", "open/3.mp3"}) ASSERT_TRUE(writeBytes(a + "/" + name, "x"));
    // The start folder and open/ get rights for others, and locked/ gets none, so open/3.mp3 is
    // reachable and locked/2.mp3 is not.
    for (const char* sub : {"", "/open"}) testfs::openUp(a + sub);
    QFile::setPermissions(a + "/locked", QFileDevice::Permissions());

    QStringList list;
    {
        testfs::AsUnprivilegedUser user;
        FindFilesRecursive(list, a, "*.*");
        QStringList none;
        FindFilesRecursive(none, dir.path() + "/missing", "*.*");
        EXPECT_TRUE(none.isEmpty());
    }
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, QStringList({a + "/1.mp3", a + "/open/3.mp3"}));
}

// In these cases "*" matches any run of characters and "?" exactly one, with letter case ignored
// beyond ASCII too ("Ä.OGG" matches "ä.ogg"). A trailing ".*" also takes a name without a dot
// ("README" with "*.*", "abc" with "abc.*"), and an empty mask matches nothing.
TEST(FileMask, WildcardsAsTheFileSystemMatchesThem)
{
    struct Case {
        const char *name, *mask;
        bool matches;
    } cases[] = {
        {"a.mp3", "*.*", true},     {"README", "*.*", true},  {".x", "*.*", true},     {"a.MP3", "*.mp3", true},
        {"a.mp3", "*.MP3", true},   {"a.mp3x", "*.mp3", false}, {"amp3", "*.mp3", false}, {"a.b.c", "*.c", true},
        {"ab.mp3", "a?.mp3", true}, {"a.mp3", "a?.mp3", false}, {"abc", "abc.*", true},  {"abc", "*", true},
        {"Ä.OGG", "ä.ogg", true},   {"x", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesFileMask(QString::fromUtf8(c.name), QString::fromUtf8(c.mask)), c.matches)
            << c.name << " / " << c.mask;
}

// BrowseForFolder shows one folder chooser with the given title. It starts the chooser at folder
// only when that names an existing folder. On a confirm it stores the answer without a trailing
// slash, keeps "/" for the root, and returns true. On a cancel an existing folder stays as it was,
// while a missing folder or a file is set to "".
TEST(BrowseForFolder, Contract)
{
    QTemporaryDir dir;
    const QString start = dir.path() + "/start";
    ASSERT_TRUE(QDir().mkpath(start));
    const QString title = "Pick";
    struct Case {
        const char* what;
        QString folderIn;
        std::optional<QString> answer;
        bool result;
        QString folderOut;
        QString shownStart;
    } cases[] = {
        {"confirm", start, dir.path() + "/chosen", true, dir.path() + "/chosen", start},
        {"confirm drops a trailing slash", start, dir.path() + "/chosen/", true, dir.path() + "/chosen", start},
        {"the root keeps its slash", start, QString("/"), true, "/", start},
        {"cancel keeps an existing folder", start, std::nullopt, false, start, start},
        {"a missing folder is emptied", dir.path() + "/gone", std::nullopt, false, "", ""},
        {"a file is no folder", dir.path() + "/start/../f", std::nullopt, false, "", ""},
        {"an empty folder starts without a pre-selection", "", std::nullopt, false, "", ""},
        {"a missing folder, then a confirm", dir.path() + "/gone", start, true, start, ""},
    };
    ASSERT_TRUE(writeBytes(dir.path() + "/f", "x"));
    for (const Case& c : cases) {
        ScriptedDialogs dialogs;
        // std::nullopt scripts a cancel, and a string scripts a confirmed choice.
        dialogs.folders.push_back(c.answer);
        QString folder = c.folderIn;
        EXPECT_EQ(BrowseForFolder(dialogs, nullptr, title, folder), c.result) << c.what;
        EXPECT_EQ(folder, c.folderOut) << c.what;
        // Exactly one dialog is shown per call, whatever folderIn held.
        ASSERT_EQ(dialogs.fileDialogs.size(), 1u) << c.what;
        EXPECT_EQ(dialogs.fileDialogs[0].kind, ScriptedDialogs::FileDialog::Folder);
        EXPECT_EQ(dialogs.fileDialogs[0].filterOrTitle, title);
        EXPECT_EQ(dialogs.fileDialogs[0].initialDir, c.shownStart) << c.what;
    }
}

// textToLines splits at CR LF, a lone CR, LF or a paragraph separator, and drops only the single
// empty line that follows a final line end. Each line is cut to the limit, and the rest is dropped
// rather than wrapped. A surrogate pair across the limit is kept whole: 4095 'y' plus the pair
// gives a line of 4097 units, and "z" is cut off.
TEST(TextEditor, TextToLinesAndBack)
{
    const QString longLine(5000, u'x');
    const QString pair = QString::fromUtf8("\xF0\x9F\x8E\xB5");  // one character, two UTF-16 units
    struct Case {
        const char* what;
        QString text;
        QStringList lines;
    } cases[] = {
        {"plain lines", "a\nb", {"a", "b"}},
        {"an empty last line after a final line end does not count", "a\nb\n", {"a", "b"}},
        {"blank lines inside count", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"two final line ends leave one empty line", "a\n\n", {"a", ""}},
        {"empty text", "", {}},
        {"CR LF, lone CR and paragraph separators", QString("a\r\nb\rc") + QChar::ParagraphSeparator + "d",
         {"a", "b", "c", "d"}},
        {"cut after 4096 characters", longLine + "\nshort", {longLine.left(4096), "short"}},
        {"a character outside the basic plane is not split", QString(4095, u'y') + pair + "z",
         {QString(4095, u'y') + pair}},
        {"no-break spaces and tabs stay", QString::fromUtf8("a\u00a0b\tc"), {QString::fromUtf8("a\u00a0b\tc")}},
    };
    // The round trip that follows only holds if linesToText ends the last line with a line end, so
    // {"a", ""} becomes "a\n\n" and reads back with its empty line.
    for (const Case& c : cases) EXPECT_EQ(textToLines(c.text, 4096), c.lines) << c.what;

    // What the text editor shows gives the same lines back, trailing and
    // lone empty lines included.
    for (const QStringList& lines : {QStringList{}, QStringList{""}, QStringList{"a", ""}, QStringList{"", "", "b"},
                                     QStringList{"#x", " y "}})
        EXPECT_EQ(textToLines(linesToText(lines), 4096), lines) << lines.join('|').toStdString();
}
