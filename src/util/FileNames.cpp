/*
 * Converts between file-name bytes and QString without losing a byte. Valid UTF-8 is decoded,
 * every other byte becomes one lone surrogate, and fileNameToBytes turns those surrogates back
 * into the same bytes. shownFileName makes such text fit for display. fileNameFromDecoded recovers
 * the bytes behind a path Qt has already decoded by matching it against directory entries.
 * fileNameIsFolder runs stat on the recovered bytes.
 */
#include "util/FileNames.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QFile>
#include <QStringList>

namespace {

// A kept byte b becomes U+DC00 + b. Only bytes 0x80..0xFF can fail to decode, so kept bytes lie in
// U+DC80..U+DCFF; for example, 0xE9 gives U+DCE9.
constexpr char16_t kEscapeBase = 0xDC00;

bool isEscapedByte(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the byte there
// does not start one; *code receives its code point.
int validSequence(const unsigned char* p, qsizetype left, char32_t* code)
{
    const unsigned char b = p[0];
    *code = b;
    if (b < 0x80) return 1;
    int len = 0;
    char32_t cp = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would lead past
    // U+10FFFF, so none of them is accepted as a lead byte.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    *code = cp;
    return len;
}

}  // namespace

QString fileNameFromBytes(QByteArrayView bytes)
{
    QString out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        char32_t code = 0;
        const int len = validSequence(p + i, n - i, &code);
        // Worked example: in "Caf\xE9.mp3" the byte 0xE9 leads a three-byte form, but "." is no
        // continuation byte. validSequence gives 0, U+DCE9 is kept, and decoding goes on at ".".
        if (len == 0) {
            out.append(QChar(char16_t(kEscapeBase + p[i])));
            ++i;
            continue;
        }
        // Decoded here, not by QString::fromUtf8, which would drop a U+FEFF
        // (a byte-order mark) at the start of what it is given.
        if (QChar::requiresSurrogates(code)) {
            out.append(QChar(QChar::highSurrogate(code)));
            out.append(QChar(QChar::lowSurrogate(code)));
        } else {
            out.append(QChar(char16_t(code)));
        }
        i += len;
    }
    return out;
}

QByteArray fileNameToBytes(const QString& name)
{
    QByteArray out;
    out.reserve(name.size());
    // runStart marks where the ordinary text not yet encoded begins. Each run is encoded as UTF-8
    // in one go up to the next kept byte, which then adds its single byte.
    qsizetype runStart = 0;
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = name.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            ++i;  // a character past U+FFFF: its low half is no kept byte
            continue;
        }
        if (!isEscapedByte(c)) continue;
        out.append(name.mid(runStart, i - runStart).toUtf8());
        out.append(char(c - kEscapeBase));
        runStart = i + 1;
    }
    out.append(name.mid(runStart).toUtf8());
    return out;
}

QString shownFileName(const QString& name)
{
    QString out = name;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out.at(i).unicode();
        // As in fileNameToBytes, a surrogate pair is stepped over whole, because a real pair's low
        // half can fall in U+DC80..U+DCFF.
        if (QChar::isHighSurrogate(c) && i + 1 < out.size() && QChar::isLowSurrogate(out.at(i + 1).unicode()))
            ++i;
        else if (isEscapedByte(c))
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

QString fileNameFromDecoded(const QString& decodedPath)
{
    // A path without U+FFFD is returned as it is, without touching the file system.
    if (!decodedPath.contains(QChar(QChar::ReplacementCharacter))) return decodedPath;
    const QStringList parts = decodedPath.split(u'/');
    QByteArray path;  // bytes found so far
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) path += '/';
        const QString& part = parts.at(i);
        QByteArray bytes = fileNameToBytes(part);
        if (part.contains(QChar(QChar::ReplacementCharacter))) {
            QByteArray candidate = path + bytes;
            struct stat st;
            // lstat is tried first: a name that really holds U+FFFD exists as written and needs no
            // listing.
            if (::lstat(candidate.constData(), &st) != 0) {
                // Not a real U+FFFD in the name: find the entry Qt showed so.
                const QByteArray folder = path.isEmpty() ? QByteArray(".") : path;
                if (DIR* dir = ::opendir(folder.constData())) {
                    while (const dirent* entry = ::readdir(dir)) {
                        // The first entry that decodes to the same text wins. When no entry does,
                        // or the folder cannot be opened, the part keeps its UTF-8 bytes.
                        if (QFile::decodeName(entry->d_name) == part) {
                            bytes = entry->d_name;
                            break;
                        }
                    }
                    ::closedir(dir);
                }
            }
        }
        path += bytes;
    }
    // The collected bytes go back through fileNameFromBytes, so recovered bytes come out as kept
    // surrogates.
    return fileNameFromBytes(path);
}

bool fileNameIsFolder(const QString& name)
{
    struct stat st;
    return ::stat(fileNameToBytes(name).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}
