/*
 * Reads and writes whole text files as UTF-8 lines. splitLines breaks on CR, LF or CR LF,
 * joinLines ends each line with CR LF, and writeFileAtomically writes through a temporary file.
 */
#include "TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

QList<QByteArray> splitLines(const QByteArray& input, bool stopAtNul)
{
    QByteArray bytes = input;
    if (stopAtNul) {
        qsizetype nul = bytes.indexOf('\0');
        if (nul >= 0) bytes.truncate(nul);
    }
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        char c = bytes[i];
        if (c != '\r' && c != '\n') continue;
        lines.append(bytes.mid(start, i - start));
        // A CR directly followed by LF ends one line. "a\r\nb" gives "a" and "b", while "a\n\rb"
        // gives "a", "" and "b".
        if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < n) lines.append(bytes.mid(start));
    return lines;
}

std::optional<QStringList> readTextLines(const QString& fileName, bool stopAtNul)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    QStringList out;
    for (const QByteArray& line : splitLines(bytes, stopAtNul)) out.append(QString::fromUtf8(line));
    return out;
}

QByteArray joinLines(const QStringList& lines)
{
    QByteArray out;
    for (const QString& line : lines) {
        out += line.toUtf8();
        out += "\r\n";
    }
    return out;
}

bool writeFileAtomically(const QString& fileName, const QByteArray& bytes, unsigned mode)
{
    const QByteArray target = QFile::encodeName(fileName);
    QByteArray temp = target + ".XXXXXX";
    // mkstemp replaces the X's in place and creates a unique file beside the target, so the rename
    // stays within one folder.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    qsizetype done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // Interrupted writes retry and partial writes advance done. A zero or failed write stops
        // the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += n;
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failure, and its own failure also fails the write.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    // Any failure removes the temporary file. The target is left as it was, because the rename is
    // the last step.
    if (!ok) ::unlink(temp.constData());
    return ok;
}

bool appendTextLines(const QString& fileName, const QStringList& lines)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    const QByteArray bytes = joinLines(lines);
    return file.write(bytes) == bytes.size() && file.flush();
}
