/*
 * Converts the 1-based start to Qt's 0-based index and the found index back, 0 meaning none.
 */
#include "PosFrom.h"

int PosFrom(const QString& substring, const QString& text, int start)
{
    if (substring.isEmpty() || start < 1 || start > text.size() - substring.size() + 1) return 0;
    qsizetype at = text.indexOf(substring, start - 1, Qt::CaseSensitive);
    return at < 0 ? 0 : int(at) + 1;
}
