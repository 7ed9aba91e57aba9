// Settings.ini: positional lines, no keys. Lines 1 to 12 hold the values
// below, lines 13 to 32 are reserved ("0"), lines 33 to 36 keep how the
// two play lists go on: Repeat and Random of play list 1, then of play
// list 2 ("1" ticked), and lines 37 to 39 even loudness, titles from tags
// and the loudness target. A file without some of these lines (written
// before they were kept) reads with those off and the target at -16.
#pragma once

#include <QString>
#include <QStringList>
#include <array>

// The twelve values as they stand in the file.
struct SettingsValues {
    QString serverBitrate;     // 1: CBrates text, e.g. "128000"
    QString scanFolder;        // 2: remembered scan folder
    QString port;              // 3: Eport
    QString castServer;        // 4: ed_server
    QString castPassword;      // 5: ed_Password
    QString streamName;        // 6: ed_Name
    QString streamUrl;         // 7: ed_url
    QString streamGenre;       // 8: ed_genre
    QString streamDescription; // 9: ed_desc
    QString isPublic;          // 10: chk_public, "1" checked
    QString autoReconnect;     // 11: chk_AutoReconnect, "1" checked
    QString castBitrate;       // 12: cb_Bitrate text, e.g. "128"
    QString serverRepeat;      // 33: ChBrepeat, "1" ticked
    QString serverRandom;      // 34: chk_random1
    QString castRepeat;        // 35: chk_repeat
    QString castRandom;        // 36: chk_random2
    QString evenLoudness;      // 37: "1" on
    QString tagTitles;         // 38: "1" on
    QString loudnessTarget;    // 39: target loudness in LUFS, e.g. "-16"

    static SettingsValues defaults();
    // Lines 1 to 12 and 33 to 39 of the file; lines the file lacks keep the
    // defaults.
    static SettingsValues fromLines(const QStringList& lines);
    // All 39 lines as written.
    QStringList toLines() const;
};

// Reads program folder + "/Settings.ini": the defaults when it is missing or
// cannot be read, the defaults for lines it lacks.
SettingsValues readSettingsFile(const QString& fileName);

// Writes the file whole (never half), readable by its owner only.
bool writeSettingsFile(const QString& fileName, const SettingsValues& values);
