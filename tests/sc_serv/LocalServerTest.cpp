// What the program and the launcher share about a home's local server: which
// cast addresses point at this machine, and the record of the running
// launcher.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/LocalServer.h"

using localserver::localServerPort;

namespace {

// An IPv4 address of one of this machine's interfaces other than loopback,
// empty when it has none.
QString ownInterfaceAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return QString();
    QString found;
    for (ifaddrs* i = list; i && found.isEmpty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        found = QString::fromLatin1(::inet_ntop(AF_INET, &a, text, sizeof text));
    }
    ::freeifaddrs(list);
    return found;
}

QString hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return QString::fromLocal8Bit(name);
}

}  // namespace

TEST(LocalServerAddress, OnlyThisMachineAtAValidPortIsTheLocalServer)
{
    const struct {
        QString text;
        std::optional<int> port;
    } cases[] = {
        {QStringLiteral("127.0.0.1:8000"), 8000},
        {QStringLiteral("localhost:8002"), 8002},
        {QStringLiteral("LocalHost:8002"), 8002},
        {QStringLiteral("http://127.0.0.1:8000/live"), 8000},
        {QStringLiteral(" 127.0.0.1:8000 "), 8000},
        {QStringLiteral("127.8.9.10:9000"), 9000},
        {QStringLiteral("[::1]:8000"), 8000},
        {QStringLiteral("[::ffff:127.0.0.1]:8000"), 8000},
        {hostName() + QStringLiteral(":8000"), 8000},
        // Another machine, or nothing usable: not ours to start.
        {QStringLiteral("no-such-host.invalid:8000"), std::nullopt},
        {QStringLiteral("example.com:8000"), std::nullopt},
        {QStringLiteral("192.0.2.1:8000"), std::nullopt},
        {QStringLiteral("[2001:db8::1]:8000"), std::nullopt},
        {QStringLiteral("::::"), std::nullopt},
        {QStringLiteral("host:99999"), std::nullopt},
        {QStringLiteral("127.0.0.1:99999"), std::nullopt},
        {QStringLiteral("127.0.0.1:0"), std::nullopt},
        {QStringLiteral("127.0.0.1:65535"), std::nullopt},  // its SHOUTcast source port does not exist
        {QStringLiteral("127.0.0.1"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localServerPort(c.text), c.port) << '"' << c.text.toStdString() << '"';

    // One of the machine's own addresses is this machine too.
    const QString own = ownInterfaceAddress();
    if (!own.isEmpty()) {
        EXPECT_EQ(localServerPort(own + QStringLiteral(":8000")), 8000) << own.toStdString();
    }
}

TEST(LocalServerRecord, NamesARunningLauncherOnlyAndTellsALeftOverOne)
{
    QTemporaryDir dir;
    const QString path = localserver::recordPath(dir.path());
    EXPECT_FALSE(localserver::readRecord(path));

    QProcess launcher;
    launcher.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(launcher.waitForStarted());
    QProcess owner;
    owner.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(owner.waitForStarted());

    localserver::Record r;
    r.launcher = pid_t(launcher.processId());
    r.launcherStart = localserver::processStartTime(r.launcher);
    r.owner = pid_t(owner.processId());
    r.ownerStart = localserver::processStartTime(r.owner);
    r.icecast = 4242;
    r.port = 8010;
    r.config = dir.path() + QStringLiteral("/icecast \u00e4.xml");
    ASSERT_NE(r.launcherStart, 0u);
    ASSERT_TRUE(localserver::writeRecord(path, r));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::optional<localserver::Record> read = localserver::runningServer(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->launcher, r.launcher);
    EXPECT_EQ(read->launcherStart, r.launcherStart);
    EXPECT_EQ(read->owner, r.owner);
    EXPECT_EQ(read->ownerStart, r.ownerStart);
    EXPECT_EQ(read->icecast, 4242);
    EXPECT_EQ(read->port, 8010);
    EXPECT_EQ(read->config, r.config);
    EXPECT_FALSE(localserver::isLeftOver(*read));

    // A later process with the owner's id would not be the owner.
    localserver::Record other = r;
    other.ownerStart += 1;
    EXPECT_TRUE(localserver::isLeftOver(other));
    other.owner = 0;  // started by hand: never left over
    EXPECT_FALSE(localserver::isLeftOver(other));

    owner.kill();
    ASSERT_TRUE(owner.waitForFinished());
    EXPECT_TRUE(localserver::isLeftOver(r));

    // Removed by its own launcher only.
    localserver::removeRecord(path, r.launcher + 1);
    EXPECT_TRUE(QFile::exists(path));

    // A record whose launcher has ended names nothing.
    launcher.kill();
    ASSERT_TRUE(launcher.waitForFinished());
    EXPECT_FALSE(localserver::runningServer(dir.path()));
    localserver::removeRecord(path, r.launcher);
    EXPECT_FALSE(QFile::exists(path));

    // Damaged records name nothing.
    for (const QByteArray& text : {QByteArray(), QByteArray("launcher=abc\n"), QByteArray("port=8000\n")}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        EXPECT_FALSE(localserver::readRecord(path)) << text.constData();
    }
}
