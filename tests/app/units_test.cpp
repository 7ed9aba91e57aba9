// The shared helpers: PosFrom, log timestamps and connection lengths, the
// standard error display's messages and integer conversion.
#include <gtest/gtest.h>

#include <QDateTime>

#include "ui/ErrorDisplay.h"
#include "ui/TextFile.h"
#include "support/ScriptedDialogs.h"
#include "util/LogTime.h"
#include "util/PosFrom.h"

// Each case is a substring, a text, a 1-based start and the expected 1-based position, with 0 for
// no match. For example, "b" in "abcabc" from 3 passes over the match at 2 and finds 5. A start
// past the length minus the substring's length plus one (6 for "bc") gives 0, and so does an empty
// substring. Matching is case-sensitive, so "B" gives 0.
TEST(PosFrom, Table)
{
    struct Case {
        const char* sub;
        const char* text;
        int start;
        int expected;
    } cases[] = {
        {"b", "abcabc", 1, 2}, {"b", "abcabc", 3, 5}, {"B", "abcabc", 1, 0}, {"bc", "abcabc", 5, 5},
        {"bc", "abcabc", 6, 0},  // past length - length(sub) + 1
        {"c", "abcabc", 6, 6},   {"x", "", 1, 0},      {"", "abc", 1, 0},  {"abc", "ab", 1, 0},
        {" ", "01/02/2026  10:11:12   IP=1.2.3.4:5  Connected.", 28, 36},
    };
    // The cases have no names, so the failure message spells out the substring, the text and the
    // start.
    for (const Case& c : cases)
        EXPECT_EQ(PosFrom(QString::fromUtf8(c.sub), QString::fromUtf8(c.text), c.start), c.expected)
            << c.sub << " in " << c.text << " from " << c.start;
}

// The timestamp is day, month and four-digit year, then two spaces, then the time.
// readLogTimestamp reads such a stamp back even when text follows it on the line.
TEST(LogTime, TimestampHasFixedFieldsWithAnySeparators)
{
    const QDateTime t(QDate(2026, 12, 7), QTime(5, 34, 26));
    EXPECT_EQ(logTimestamp(t, u'/', u':'), QStringLiteral("07/12/2026  05:34:26"));
    EXPECT_EQ(logTimestamp(t, u'.', u':'), QStringLiteral("07.12.2026  05:34:26"));
    // Whatever the separators, the length is 2+1+2+1+4 for the date, 2 for the spaces and 8 for
    // the time: 20.
    EXPECT_EQ(logTimestamp(t, u'-', u'.').size(), 20);
    EXPECT_EQ(readLogTimestamp(QStringLiteral("07.12.2026  05:34:26   IP=x")), t);
    // Text that holds no timestamp gives an invalid QDateTime rather than a guess.
    EXPECT_FALSE(readLogTimestamp(QStringLiteral("garbage")).isValid());
}

// Only the time of day counts and the result wraps within 24 hours. From 10:00 on the 1st to 11:00
// on the 2nd gives 01:00:00, not 25 hours. From 10:00 on the 3rd back to 11:00 on the 1st is -47
// hours, which wraps to 01:00:00.
TEST(LogTime, ConnectionLengthTable)
{
    struct Case {
        QDateTime from, to;
        const char* expected;
    } cases[] = {
        {QDateTime(QDate(2026, 1, 1), QTime(23, 59, 50)), QDateTime(QDate(2026, 1, 2), QTime(0, 0, 20)), "00:00:30"},
        {QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0)), QDateTime(QDate(2026, 1, 2), QTime(11, 0, 0)), "01:00:00"},
        {QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0)), QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0)), "00:00:00"},
        {QDateTime(QDate(2026, 2, 28), QTime(12, 0, 0)), QDateTime(QDate(2026, 2, 28), QTime(13, 2, 3)), "01:02:03"},
        // The clock set back during the connection (an NTP step): the length
        // wraps as a time of day does, never shows a negative time.
        {QDateTime(QDate(2026, 1, 1), QTime(10, 0, 10)), QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0)), "23:59:50"},
        {QDateTime(QDate(2026, 1, 2), QTime(0, 0, 5)), QDateTime(QDate(2026, 1, 1), QTime(23, 59, 55)), "23:59:50"},
        {QDateTime(QDate(2026, 1, 1), QTime(10, 0, 1)), QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0)), "23:59:59"},
        {QDateTime(QDate(2026, 1, 3), QTime(10, 0, 0)), QDateTime(QDate(2026, 1, 1), QTime(11, 0, 0)), "01:00:00"},
    };
    for (const Case& c : cases)
        for (QChar dateSep : {QChar(u'/'), QChar(u'.')}) {
            // The line is shaped as a client log line: the timestamp, three spaces, the address
            // and the event.
            const QString line = logTimestamp(c.from, dateSep, u':') + QStringLiteral("   IP=1.2.3.4:80  Connected.");
            EXPECT_EQ(connectionLength(line, c.to, u':'), QString::fromLatin1(c.expected)) << line.toStdString();
        }
}

// runGuarded catches what each callable throws and shows it in one box, then returns. The fourth
// call still runs, which shows that earlier errors do not stop later work.
TEST(ErrorDisplay, GuardShowsTheMessageWithAFullStopAndGoesOn)
{
    ScriptedDialogs dialogs;
    bool after = false;
    runGuarded(dialogs, nullptr, [] { strToInt(QStringLiteral("12a")); });
    runGuarded(dialogs, nullptr, [] { throwCannotOpen(QStringLiteral("/x/y.m3u")); });
    // Text that already ends with a full stop gets no second one, while the first two messages
    // have one added.
    runGuarded(dialogs, nullptr, [] { throw UserError(QStringLiteral("Already ends.")); });
    runGuarded(dialogs, nullptr, [&] { after = true; });
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("'12a' is not a valid integer value."));
    EXPECT_EQ(dialogs.boxes[1].text, QStringLiteral("Cannot open file /x/y.m3u."));
    EXPECT_EQ(dialogs.boxes[2].text, QStringLiteral("Already ends."));
    // Every box, whatever the error, has the same title and the error icon.
    for (const auto& b : dialogs.boxes) {
        EXPECT_EQ(b.title, QStringLiteral("Orvane"));
        EXPECT_EQ(b.icon, Dialogs::Icon::Error);
    }
    EXPECT_TRUE(after);
}

TEST(ErrorDisplay, StrToIntTable)
{
    // An optional sign is accepted, and so are "$" and "0x" hexadecimal prefixes: "$1F" is 31 and
    // "0x10" is 16.
    for (auto [text, value] : std::initializer_list<std::pair<const char*, int>>{
             {"0", 0}, {"8000", 8000}, {"-5", -5}, {"+7", 7}, {"$1F", 31}, {"0x10", 16}})
        EXPECT_EQ(strToInt(QString::fromLatin1(text)), value) << text;
    // Rejected input: empty text, surrounding spaces, trailing junk, a lone sign or prefix, a
    // decimal point, and 99999999999, which is beyond the int range.
    for (const char* bad : {"", " 1", "1 ", "12a", "abc", "99999999999", "-", "$", "1.5"})
        EXPECT_THROW(strToInt(QString::fromLatin1(bad)), UserError) << bad;
}

// CR LF, a lone LF and a lone CR each end a line. A final terminator adds no empty line, but an
// empty line between two terminators is kept. With the flag set, reading stops at the first NUL
// byte, so "b\0c" yields "b" and the lines after it are dropped. A leading byte order mark stays
// in the first line.
TEST(TextFile, SplitLinesTable)
{
    struct Case {
        QByteArray in;
        QList<QByteArray> out;
        bool nul;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}, false},
        {"a\nb", {"a", "b"}, false},
        {"a\rb\r", {"a", "b"}, false},
        {"a\r\n\r\nb", {"a", "", "b"}, false},
        {"", {}, false},
        {"\r\n", {""}, false},
        {QByteArray("a\nb\0c\nd", 7), {"a", "b"}, true},
        {"\xEF\xBB\xBF#x\n", {"\xEF\xBB\xBF#x"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(splitLines(c.in, c.nul), c.out) << c.in.toStdString();
}
