// The statistics replies and the listener log, on their own: counts of both
// reply forms, the listeners a SHOUTcast reply names, and the connect and
// disconnect lines the comparison writes.
#include <gtest/gtest.h>

#include "ui/StringList.h"
#include "cast_broadcast/ListenerStats.h"
#include "util/LogTime.h"

using namespace ListenerStats;

namespace {

QString listener(const QString& host, const QString& uid)
{
    return QStringLiteral("<LISTENER><HOSTNAME>%1</HOSTNAME><USERAGENT>x</USERAGENT><CONNECTTIME>5</CONNECTTIME>"
                          "<POINTER>0</POINTER><UID>%2</UID></LISTENER>")
        .arg(host, uid);
}

QString shoutReply(const QString& count, const QStringList& listeners)
{
    return QStringLiteral("<?xml version=\"1.0\" standalone=\"yes\" ?><SHOUTCASTSERVER><CURRENTLISTENERS>") + count +
           QStringLiteral("</CURRENTLISTENERS><PEAKLISTENERS>9</PEAKLISTENERS><LISTENERS>") + listeners.join(QString()) +
           QStringLiteral("</LISTENERS><SONGHISTORY></SONGHISTORY></SHOUTCASTSERVER>");
}

const QDateTime kT0(QDate(2026, 12, 7), QTime(5, 34, 25));

}  // namespace

TEST(ListenerStats, CountsOfBothForms)
{
    struct Case {
        const char* reply;
        int icecast;
        int shoutcast;
    } cases[] = {
        {"<icestats><source mount=\"/\"><Listeners>3</Listeners></source></icestats>", 3, 0},
        {"<SHOUTCASTSERVER><CURRENTLISTENERS>12</CURRENTLISTENERS></SHOUTCASTSERVER>", 0, 12},
        {"<Listeners>x3</Listeners>", -1, 0},
        {"<Listeners></Listeners>", -1, 0},
        {"<Listeners>3", -1, 0},                 // no closing tag
        {"</Listeners>4<Listeners>", -1, 0},     // closing tag first
        {"<Listeners> 3</Listeners>", -1, 0},    // blanks are not a number
        {"<Listeners>-2</Listeners>", -2, 0},
        {"<Listeners>99999999999</Listeners>", -1, 0},  // beyond 32 bits
        {"<listeners>3</listeners>", 0, 0},      // letter case matters
        {"<Listeners>1</Listeners><Listeners>5</Listeners>", 1, 0},  // the first one counts
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(icecastCount(QString::fromUtf8(c.reply)), c.icecast) << c.reply;
        EXPECT_EQ(shoutcastCount(QString::fromUtf8(c.reply)), c.shoutcast) << c.reply;
    }
}

TEST(ListenerStats, ListenersOfAShoutcastReply)
{
    const QString two = shoutReply("2", {listener("192.0.2.5", "12"), listener("198.51.100.7", "13")});
    EXPECT_EQ(shoutcastListeners(two, 2),
              (QStringList{"192.0.2.5  UID=12", "198.51.100.7  UID=13"}));
    EXPECT_EQ(shoutcastListeners(two, 1), QStringList{"192.0.2.5  UID=12"});
    EXPECT_TRUE(shoutcastListeners(two, 0).isEmpty());
    EXPECT_TRUE(shoutcastListeners(two, -1).isEmpty());
    // Fewer elements than the count: the list ends with the last element
    // there is, instead of identities made of whatever text follows.
    const QString one = shoutReply("3", {listener("192.0.2.5", "12")});
    EXPECT_EQ(shoutcastListeners(one, 3), QStringList{"192.0.2.5  UID=12"});
    // An element without its UID ends the list as well.
    const QString broken =
        shoutReply("2", {listener("192.0.2.5", "12"), QStringLiteral("<LISTENER><HOSTNAME>10.0.0.1</HOSTNAME>")});
    EXPECT_EQ(shoutcastListeners(broken, 2), QStringList{"192.0.2.5  UID=12"});
    // A huge count from a hostile server costs nothing beyond the reply.
    EXPECT_EQ(shoutcastListeners(two, 2147483647).size(), 2);
    // Line breaks from the server never break a log line; long texts are cut.
    const QString nasty = shoutReply("1", {listener("evil\r\nhost", QString(5000, u'9'))});
    const QStringList got = shoutcastListeners(nasty, 1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], QStringLiteral("evilhost  UID=") + QString(MaxFieldLength, u'9'));
    // Empty elements give empty texts.
    EXPECT_EQ(shoutcastListeners(shoutReply("1", {listener("", "")}), 1), QStringList{"  UID="});
}

TEST(ListenerStats, LineForms)
{
    const QString ts = logTimestamp(kT0, u'/', u':');
    EXPECT_EQ(connectLine(ts, "192.0.2.5  UID=12"), "07/12/2026  05:34:25   IP=192.0.2.5  UID=12  Connected");
    EXPECT_EQ(disconnectLine(ts, "192.0.2.5  UID=12", "00:01:02"),
              "07/12/2026  05:34:25   IP=192.0.2.5  UID=12  Disconnected. Connection Length = 00:01:02");
    EXPECT_EQ(shortDisconnectLine(ts, "192.0.2.5  UID=12"), "07/12/2026  05:34:25   IP=192.0.2.5  UID=12  Disconnected");
}

TEST(ListenerStats, ComparisonLogsArrivalsThenDepartures)
{
    StringList known, log;
    const QString a = "host-a  UID=12", b = "198.51.100.7  UID=13", c = "Host-C  UID=14";

    compareListeners({a}, known, log, kT0);
    ASSERT_EQ(log.count(), 1);
    EXPECT_EQ(log.at(0), connectLine(logTimestamp(kT0), a));
    EXPECT_EQ(known.lines(), QStringList{a});

    // The second poll lists both: one connect line, for the new one only.
    compareListeners({a, b}, known, log, kT0.addSecs(10));
    ASSERT_EQ(log.count(), 2);
    EXPECT_EQ(log.at(1), connectLine(logTimestamp(kT0.addSecs(10)), b));

    // The same reply again: nothing new.
    compareListeners({a, b}, known, log, kT0.addSecs(20));
    EXPECT_EQ(log.count(), 2);

    // c arrives while a leaves: the arrival is logged first; a's length runs
    // from the newest line naming it, its connect line.
    const QDateTime t1 = kT0.addSecs(3723);
    compareListeners({b, c}, known, log, t1);
    ASSERT_EQ(log.count(), 4);
    EXPECT_EQ(log.at(2), connectLine(logTimestamp(t1), c));
    EXPECT_EQ(log.at(3), logTimestamp(t1) + "   IP=host-a  UID=12  Disconnected. Connection Length = 01:02:03");

    // Letter case does not make a new listener, but the list takes the
    // reply's spelling.
    compareListeners({b, c.toLower()}, known, log, t1.addSecs(10));
    EXPECT_EQ(log.count(), 4);
    EXPECT_EQ(known.lines(), (QStringList{b, c.toLower()}));

    // Everyone leaves after the log was written out and emptied: the short
    // form, without a length.
    log.clear();
    const QDateTime t2 = t1.addSecs(20);
    compareListeners({}, known, log, t2);
    EXPECT_EQ(log.lines(), (QStringList{shortDisconnectLine(logTimestamp(t2), b),
                                        shortDisconnectLine(logTimestamp(t2), c.toLower())}));
    EXPECT_TRUE(known.isEmpty());
}
