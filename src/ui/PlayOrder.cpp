/*
 * Implements the play order helpers. following() steps one entry on, and firstPlayable() walks
 * that sequence, calling the caller's open callback and recording each refusal. The two text
 * helpers turn an engine error code and a skipped file into log text.
 */
#include "ui/PlayOrder.h"

#include "audio/AudioLibrary.h"
#include "util/FileNames.h"
#include "util/LogTime.h"

namespace play_order {

int following(int index, int count, bool wrap)
{
    const int next = index + 1;
    // Past the end, with count 5 and index 4, wrap gives 0 and no wrap gives 5. An empty list
    // gives 0 either way.
    if (next >= count) return wrap && count > 0 ? 0 : count;
    return next;
}

Search firstPlayable(int start, int count, bool wrap, const std::function<bool(int, QString&)>& open)
{
    Search search;
    int index = start;
    // The skipped count caps the walk at count tries, so a wrapping list with nothing playable
    // stops after one full pass instead of looping forever.
    while (index >= 0 && index < count && int(search.skipped.size()) < count) {
        QString reason;
        if (open(index, reason)) {
            search.found = index;
            return search;
        }
        search.skipped.push_back({index, reason});
        index = following(index, count, wrap);
    }
    search.wholePassFailed = count > 0 && int(search.skipped.size()) == count;
    return search;
}

QString openFailureReason(int errorCode)
{
    QString what;
    switch (errorCode) {
    case audio::BASS_ERROR_FILEOPEN: what = QStringLiteral("the file cannot be opened"); break;
    case audio::BASS_ERROR_FILEFORM: what = QStringLiteral("not a file format that can be played"); break;
    case audio::BASS_ERROR_NOTAUDIO: what = QStringLiteral("no audio in the file"); break;
    case audio::BASS_ERROR_CODEC: what = QStringLiteral("no decoder for the file's codec"); break;
    case audio::BASS_ERROR_FORMAT: what = QStringLiteral("a sample format that cannot be played"); break;
    case audio::BASS_ERROR_EMPTY: what = QStringLiteral("the file is empty"); break;
    case audio::BASS_ERROR_MEM: what = QStringLiteral("out of memory"); break;
    default: what = QStringLiteral("it cannot be played"); break;
    }
    // For example, BASS_ERROR_CODEC yields "no decoder for the file's codec (error N)", with the
    // code itself as N. An unlisted code gets the generic text.
    return QStringLiteral("%1 (error %2)").arg(what).arg(errorCode);
}

QString skipLogLine(const QDateTime& now, const QString& file, const QString& reason)
{
    return logTimestamp(now) + QStringLiteral("   Skipped ") + shownFileName(file) + QStringLiteral(": ") + reason;
}

}  // namespace play_order
