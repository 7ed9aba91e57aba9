#pragma once

#include <QString>

// The 1-based position of the first occurrence of substring in text that
// begins at or after position start, or 0 when there is none. Letter case
// matters. An empty substring, or a start past the last possible position,
// gives 0.
int PosFrom(const QString& substring, const QString& text, int start);
