#include "M3uFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ui/ErrorDisplay.h"
#include "ui/TextFile.h"
#include "util/FileNames.h"

namespace {

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

QStringList parsePlayList(const QByteArray& input)
{
    // Files written by Windows tools often start with a UTF-8 byte-order
    // mark; it is no part of the first line.
    const QByteArray bytes = input.startsWith("\xEF\xBB\xBF") ? input.mid(3) : input;
    QStringList entries;
    for (const QByteArray& line : splitLines(bytes, /*stopAtNul=*/true)) {
        if (line.startsWith('#')) continue;
        entries.append(fileNameFromBytes(line));
    }
    return entries;
}

bool isPlayListText(const QByteArray& bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    const qsizetype textEnd = nul < 0 ? bytes.size() : nul;
    for (qsizetype i = 0; i < textEnd; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && (c < '\t' || c > '\r')) || c == 0x7F) return false;
    }
    for (qsizetype i = textEnd; i < bytes.size(); ++i)
        if (bytes[i] != '\0') return false;
    return true;
}

QByteArray playListBytes(const QStringList& lines)
{
    QByteArray out;
    for (const QString& line : lines) {
        out += fileNameToBytes(line);
        out += "\r\n";
    }
    return out;
}

QStringList readPlayList(const QString& fileName)
{
    const int fd = ::open(fileNameToBytes(fileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwCannotOpen(shownFileName(fileName));
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A folder opens on Linux but cannot be read: it fails here.
            ::close(fd);
            throwCannotOpen(shownFileName(fileName));
        }
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    if (!isPlayListText(bytes))
        throw UserError(QStringLiteral("Cannot open file %1 (not a text file)").arg(shownFileName(fileName)));
    return parsePlayList(bytes);
}

void writePlayList(const QString& fileName, const QStringList& lines)
{
    const QByteArray path = fileNameToBytes(fileName);
    const QByteArray bytes = playListBytes(lines);
    struct stat st;
    const bool exists = ::stat(path.constData(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) throwCannotCreate(shownFileName(fileName));

    // Written beside the old file and renamed over it, so that a full disk
    // never leaves half a list; the new file keeps the old one's rights.
    QByteArray temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
        bool ok = ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask())) == 0;
        ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(temp.constData(), path.constData()) == 0;
        if (!ok) {
            ::unlink(temp.constData());
            throwCannotCreate(shownFileName(fileName));
        }
        return;
    }
    // The folder takes no new file, but the file itself may be writable: it
    // is then rewritten in place.
    if (!exists) throwCannotCreate(shownFileName(fileName));
    const int direct = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (direct < 0) throwCannotCreate(shownFileName(fileName));
    bool ok = writeAll(direct, bytes);
    ok = (::close(direct) == 0) && ok;
    if (!ok) throwCannotCreate(shownFileName(fileName));
}
