// What the cast broadcast's files share: its log category, the box title,
// the status bar text of the listener count and the clock of its reports.
#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcCast)

namespace cast_common {

extern const QString kAppTitle;
QString countPanelText(int count);
// The time of day, "HH:mm:ss".
QString clockNow();

}  // namespace cast_common
