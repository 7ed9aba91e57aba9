// The client log's lines, lengths and close-out, with times the test sets.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "ui/ErrorDisplay.h"
#include "ui/StringList.h"
#include "ui/TextFile.h"
#include "server_broadcast/ClientLog.h"
#include "util/LogTime.h"

namespace {

// No time spec is given, so the result is in local time.
QDateTime at(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

// The part of a line after its 20-character timestamp.
QString tail(const QString& line) { return line.mid(20); }

}  // namespace

TEST(ClientLog, ConnectAndDisconnectLines)
{
    // Each case connects and then disconnects one client. The expected length is the difference
    // shown as hours:minutes:seconds: 23:59:50 to 00:00:20 the next day gives 00:00:30, and 25
    // hours shows as 01:00:00.
    struct Case {
        const char* name;
        QDateTime connect, disconnect;
        const char* length;
    };
    const Case cases[] = {
        {"same minute", at(2026, 12, 7, 5, 34, 25), at(2026, 12, 7, 5, 34, 26), "00:00:01"},
        {"over midnight", at(2026, 12, 7, 23, 59, 50), at(2026, 12, 8, 0, 0, 20), "00:00:30"},
        {"25 hours", at(2026, 12, 7, 10, 0, 0), at(2026, 12, 8, 11, 0, 0), "01:00:00"},
        {"over a month end", at(2026, 1, 31, 23, 0, 0), at(2026, 2, 1, 1, 2, 3), "02:02:03"},
    };
    // The expected lengths are written with ':' and converted to the system's time separator
    // before comparing.
    const QChar t = systemTimeSeparator();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringList log, clients;
        client_log::clientConnected(log, clients, QStringLiteral("192.0.2.5:4000"), c.connect);
        ASSERT_EQ(log.count(), 1);
        EXPECT_EQ(log.at(0), logTimestamp(c.connect) + QStringLiteral("   IP=192.0.2.5:4000  Connected."));
        // While connected, the client's connect line is also held in clients; the disconnect
        // removes it.
        EXPECT_EQ(clients.lines(), log.lines());
        client_log::clientDisconnected(log, clients, QStringLiteral("192.0.2.5:4000"), c.disconnect);
        ASSERT_EQ(log.count(), 2);
        EXPECT_EQ(log.at(1), logTimestamp(c.disconnect) +
                                 QStringLiteral("   IP=192.0.2.5:4000  Disconnected. Connection Length = ") +
                                 QString::fromLatin1(c.length).replace(u':', t));
        EXPECT_TRUE(clients.isEmpty());
    }
}

TEST(ClientLog, DisconnectTakesTheNewestLineThatHoldsTheAddress)
{
    const QDateTime t0 = at(2026, 12, 7, 8, 0, 0);
    const QString len = QStringLiteral("  Disconnected. Connection Length = ");
    const QChar sep = systemTimeSeparator();
    auto hms = [&](const char* s) { return QString::fromLatin1(s).replace(u':', sep); };

    // Two clients with the same address text: the newer one leaves, and its
    // length runs from its own connect line.
    StringList log, clients;
    client_log::clientConnected(log, clients, QStringLiteral("10.0.0.1"), t0);
    client_log::clientConnected(log, clients, QStringLiteral("10.0.0.1"), t0.addSecs(60));
    client_log::clientDisconnected(log, clients, QStringLiteral("10.0.0.1"), t0.addSecs(90));
    EXPECT_EQ(tail(log.at(2)), QStringLiteral("   IP=10.0.0.1") + len + hms("00:00:30"));
    ASSERT_EQ(clients.count(), 1);
    EXPECT_EQ(clients.at(0), log.at(0));

    // An address held inside another client's line: the newest line that
    // contains it is taken, even though it is the other client's.
    StringList log2, clients2;
    client_log::clientConnected(log2, clients2, QStringLiteral("10.0.0.1:5000"), t0);
    client_log::clientConnected(log2, clients2, QStringLiteral("10.0.0.11:5000"), t0.addSecs(10));
    client_log::clientDisconnected(log2, clients2, QStringLiteral("10.0.0.1"), t0.addSecs(20));
    EXPECT_EQ(tail(log2.at(2)), QStringLiteral("   IP=10.0.0.1") + len + hms("00:00:10"));
    ASSERT_EQ(clients2.count(), 1);
    EXPECT_TRUE(clients2.at(0).contains(QStringLiteral("IP=10.0.0.1:5000  Connected.")));

    // Nobody holds the address: the short line.
    client_log::clientDisconnected(log2, clients2, QStringLiteral("198.51.100.7:1"), t0.addSecs(30));
    EXPECT_EQ(tail(log2.at(3)), QStringLiteral("   IP=198.51.100.7:1  Disconnected."));
    EXPECT_EQ(clients2.count(), 1);
}

TEST(ClientLog, CloseOutEndsEveryConnectedClient)
{
    const QDateTime t0 = at(2026, 12, 7, 23, 59, 0);
    const QChar sep = systemTimeSeparator();
    StringList log, clients;
    client_log::clientConnected(log, clients, QStringLiteral("192.0.2.1:1111"), t0);
    client_log::clientConnected(log, clients, QStringLiteral("[2001:db8::1]:2222"), t0.addSecs(30));
    const QDateTime stop = t0.addSecs(90);
    // Every open client gets a disconnect line stamped at stop, in connect order: 90 s for the
    // first and 90 - 30 = 60 s for the second, including the bracketed IPv6 address.
    client_log::closeOut(log, clients, stop);
    ASSERT_EQ(log.count(), 4);
    const QString len = QStringLiteral("  Disconnected. Connection Length = ");
    EXPECT_EQ(log.at(2), logTimestamp(stop) + QStringLiteral("   IP=192.0.2.1:1111") + len +
                             QStringLiteral("00:01:30").replace(u':', sep));
    EXPECT_EQ(log.at(3), logTimestamp(stop) + QStringLiteral("   IP=[2001:db8::1]:2222") + len +
                             QStringLiteral("00:01:00").replace(u':', sep));
    EXPECT_TRUE(clients.isEmpty());
}

TEST(ClientLog, WriteOutAppendsCreatesAndKeepsTheLogOnFailure)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/Clients.txt");

    // Absent file, empty log: an empty file.
    StringList log;
    // Writing an empty log still creates the file, which reads back with no lines.
    client_log::writeOut(log, file);
    EXPECT_EQ(readTextLines(file).value_or(QStringList{QStringLiteral("missing")}), QStringList());

    // Appended, CR LF after every line, log emptied.
    log.add(QStringLiteral("one"));
    client_log::writeOut(log, file);
    log.add(QStringLiteral("two"));
    log.add(QStringLiteral("three"));
    // Three lines over two writes land in one file in order, each ended by CR LF; each write
    // empties the log.
    client_log::writeOut(log, file);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("one\r\ntwo\r\nthree\r\n"));
    EXPECT_TRUE(log.isEmpty());

    // A folder where the file should be: the error names the file, the log
    // keeps its lines.
    const QString blocked = dir.path() + QStringLiteral("/Blocked.txt");
    // A folder at the file's path makes opening it for writing fail.
    ASSERT_TRUE(QDir().mkdir(blocked));
    log.add(QStringLiteral("kept"));
    try {
        client_log::writeOut(log, blocked);
        // Reached only if writeOut returns without throwing UserError.
        FAIL() << "no error";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cannot open file ") + blocked);
    }
    // On failure the log keeps its lines, so a later write can still save them.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("kept")});
}
