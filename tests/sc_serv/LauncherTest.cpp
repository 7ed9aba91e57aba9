// The launcher on its own, with Debian's real icecast2: its configuration,
// its run until SIGTERM, Icecast's end with it, and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "IcecastConfig.h"
#include "ServerFixture.h"

using namespace scserv_test;

namespace {

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "sc_serv_launcher_test";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    QCoreApplication* app_ = nullptr;
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

QByteArray readAll(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The launcher as our own child, so that its exit code can be seen.
struct Launcher {
    explicit Launcher(const ProgramFolder& folder, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process.setProgram(folder.serverPath());
        process.setWorkingDirectory(folder.serverFolder());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        process.waitForStarted(5000);
    }
    ~Launcher()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    pid_t pid() const { return pid_t(process.processId()); }
    QProcess process;
};

// A stand-in for icecast2, first on PATH, that crashes (SIGSEGV) as often as
// told and then runs the real one. It lives in the program folder, where the
// user Icecast runs as may read and write.
QProcessEnvironment crashingIcecast(const ProgramFolder& folder, int crashes)
{
    const QString bin = folder.path() + QStringLiteral("/fakebin");
    QDir().mkpath(bin);
    QFile::setPermissions(bin, QFileDevice::Permissions(0x7777));
    QFile script(bin + QStringLiteral("/icecast2"));
    script.open(QIODevice::WriteOnly);
    script.write(QStringLiteral("#!/bin/sh\n"
                                "count=$(cat '%1/count' 2>/dev/null || echo 0)\n"
                                "echo $((count + 1)) > '%1/count'\n"
                                "[ \"$count\" -lt %2 ] && kill -SEGV $$\n"
                                "exec /usr/bin/icecast2 \"$@\"\n")
                     .arg(bin)
                     .arg(crashes)
                     .toUtf8());
    script.close();
    script.setPermissions(QFileDevice::Permissions(0x7755));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
    return env;
}

}  // namespace

TEST(LauncherConfig, DefaultsMatchOrvanesCastSettingsAndAnExistingFileIsKept)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("icecast.xml"));
    QString error;
    ASSERT_TRUE(scserv::ensureIcecastConfig(file, &error)) << error.toStdString();
    const auto settings = scserv::readIcecastConfig(file, &error);
    ASSERT_TRUE(settings) << error.toStdString();
    EXPECT_EQ(settings->port(), 8000);
    EXPECT_TRUE(settings->bindAddress().isEmpty());  // listeners come from anywhere
    EXPECT_EQ(settings->shoutcastMount(), QStringLiteral("/"));
    EXPECT_EQ(settings->sourcePassword, QStringLiteral("rosewood"));
    EXPECT_EQ(settings->adminUser, QStringLiteral("admin"));
    EXPECT_EQ(settings->adminPassword, QStringLiteral("rosewood"));
    EXPECT_EQ(settings->logDir, QStringLiteral("logs"));
    if (::geteuid() == 0) {
        // Icecast refuses root: the configuration names whom to run as.
        const auto owner = scserv::defaultOwner();
        ASSERT_TRUE(owner);
        EXPECT_EQ(settings->ownerUser, owner->user);
        EXPECT_EQ(settings->ownerGroup, owner->group);
    } else {
        EXPECT_TRUE(settings->ownerUser.isEmpty());
    }

    // It holds the passwords: its owner alone may read it.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Icecast reads it without the change of user (the launcher changes user
    // itself); nothing else is left out.
    const QByteArray xml = readAll(file);
    const QByteArray running = scserv::withoutChangeOwner(xml);
    EXPECT_FALSE(running.contains("changeowner"));
    EXPECT_TRUE(running.contains("<source-password>rosewood</source-password>"));
    const QByteArray small = scserv::withoutChangeOwner(
        "<icecast><security><chroot>0</chroot><changeowner><user>u</user></changeowner></security>"
        "<port>1</port></icecast>");
    EXPECT_TRUE(small.trimmed().endsWith("<icecast><security><chroot>0</chroot></security><port>1</port></icecast>"))
        << small.constData();

    // A configuration of the user's is never replaced.
    const QByteArray mine = "<icecast><listen-socket><port>9123</port></listen-socket></icecast>\n";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(mine);
    }
    ASSERT_TRUE(scserv::ensureIcecastConfig(file, &error));
    EXPECT_EQ(readAll(file), mine);
}

TEST(Launcher, RunsIcecastUntilSigtermThenEndsItAndExitsZero)
{
    ProgramFolder folder;
    Launcher launcher(folder);
    ASSERT_EQ(launcher.process.state(), QProcess::Running);

    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(3000, [&] {
        icecast = childrenNamed(launcher.pid(), QStringLiteral("icecast2"));
        return !icecast.empty();
    }));
    ASSERT_EQ(icecast.size(), 1u);
    ASSERT_TRUE(waitFor(3000, [&] { return accepting(folder.port()) && accepting(folder.port() + 1); }));
    EXPECT_TRUE(sourceLogin(folder.port(), "wrong").isEmpty()) << "Icecast takes any password";
    const QByteArray answer = sourceLogin(folder.port(), "rosewood");
    EXPECT_TRUE(answer.startsWith("OK2")) << answer.constData();
    if (::geteuid() == 0) {
        EXPECT_NE(processUid(icecast[0]), 0) << "Icecast runs as root";
    }
    // One process with the launcher's path.
    EXPECT_EQ(processesWithExe(folder.serverPath()), std::vector<pid_t>{launcher.pid()});

    ::kill(launcher.pid(), SIGTERM);
    ASSERT_TRUE(launcher.process.waitForFinished(5000));
    EXPECT_EQ(launcher.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.process.exitCode(), 0);
    EXPECT_TRUE(ended(icecast[0]));
    const QByteArray log = readAll(folder.launcherLog());
    EXPECT_TRUE(log.contains("Icecast started")) << log.constData();
    EXPECT_FALSE(log.contains("change user id")) << log.constData();
    EXPECT_TRUE(QFile::exists(folder.serverFolder() + QStringLiteral("/logs/error.log")));
}

// The configuration (written by the test readable by all, as an older
// launcher did) is made private to the account that runs Icecast.
TEST(Launcher, MakesTheConfigurationReadableByIcecastsAccountAlone)
{
    ProgramFolder folder;
    const QByteArray config = QFile::encodeName(folder.serverFolder() + QStringLiteral("/icecast.xml"));
    ASSERT_EQ(::chmod(config.constData(), 0644), 0);
    Launcher launcher(folder);
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(3000, [&] {
        icecast = childrenNamed(launcher.pid(), QStringLiteral("icecast2"));
        return !icecast.empty();
    }));
    ASSERT_TRUE(waitFor(3000, [&] { return accepting(folder.port()); }));

    struct stat st;
    ASSERT_EQ(::stat(config.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(long(st.st_uid), processUid(icecast[0]));
    if (::geteuid() == 0) {
        // The copy Icecast reads: private to it as well, and without the
        // change of user it cannot make.
        const QString copy = folder.serverFolder() + QStringLiteral("/logs/icecast-running.xml");
        ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(long(st.st_uid), processUid(icecast[0]));
        EXPECT_FALSE(readAll(copy).contains("changeowner"));
        EXPECT_TRUE(readAll(QFile::decodeName(config)).contains("changeowner"));
    }
    ::kill(launcher.pid(), SIGTERM);
    ASSERT_TRUE(launcher.process.waitForFinished(5000));
    EXPECT_EQ(launcher.process.exitCode(), 0);
}

TEST(Launcher, IcecastDiesWithAKilledLauncher)
{
    becomeSubreaper();  // an orphaned Icecast comes to us, and is collected
    ProgramFolder folder;
    Launcher launcher(folder);
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(3000, [&] {
        icecast = childrenNamed(launcher.pid(), QStringLiteral("icecast2"));
        return !icecast.empty() && accepting(folder.port() + 1);
    }));

    ::kill(launcher.pid(), SIGKILL);
    ASSERT_TRUE(launcher.process.waitForFinished(5000));
    EXPECT_TRUE(waitFor(2000, [&] { return ended(icecast[0]); })) << "Icecast outlived its launcher";
    collect(icecast[0], 1000);
}

// The start of the launcher's complaint about a port that this test holds.
QString takenByUs(int port)
{
    const passwd* pw = ::getpwuid(::getuid());
    return QStringLiteral("Port %1 is already in use by another program: sc_serv_launcher_test (process %2, user %3). "
                          "End that program, or give this server other ports: change <port> in ")
        .arg(port)
        .arg(::getpid())
        .arg(QString::fromLocal8Bit(pw->pw_name));
}

TEST(Launcher, SaysWhyIcecastCannotRunAndExitsNonZero)
{
    struct Case {
        const char* name;
        std::function<void(ProgramFolder&)> arrange;
        std::function<QString(int port)> expected;  // in the launcher's log
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    };
    QTcpServer taken;
    std::vector<Case> cases = {
        {"listen port in use",
         [&](ProgramFolder& f) { ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, quint16(f.port()))); },
         [](int port) { return takenByUs(port); }},
        {"source port in use",
         [&](ProgramFolder& f) { ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, quint16(f.port() + 1))); },
         [](int port) { return takenByUs(port + 1); }},
        {"broken configuration",
         [](ProgramFolder& f) {
             QFile c(f.configPath());
             ASSERT_TRUE(c.open(QIODevice::WriteOnly | QIODevice::Truncate));
             c.write("<icecast><listen-socket><port>8000");
         },
         [](int) { return QStringLiteral("The configuration icecast.xml is not usable (line 1)"); }},
        {"Icecast not installed", [](ProgramFolder&) {}, [](int) { return QStringLiteral("Icecast is not installed"); }},
        {"Icecast crashes at every start", [](ProgramFolder&) {},
         [](int) { return QStringLiteral("Icecast ended unexpectedly (signal 11"); }},
    };
    cases[3].env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder folder;
        c.arrange(folder);
        if (std::string(c.name) == "Icecast crashes at every start")
            c.env = crashingIcecast(folder, 100);
        Launcher launcher(folder, c.env);
        // Nobody could see the window offscreen: it exits at once.
        ASSERT_TRUE(launcher.process.waitForFinished(5000));
        EXPECT_EQ(launcher.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launcher.process.exitCode(), 1);
        const QString log = QString::fromUtf8(readAll(folder.launcherLog()));
        const QString expected = c.expected(folder.port());
        EXPECT_TRUE(log.contains(QStringLiteral("ERROR: SHOUTcast server not running: ") + expected))
            << log.toStdString();
        taken.close();
    }
}

TEST(Launcher, NamesTheIcecastHoldingItsPortAndTheWayOut)
{
    // Another Icecast on the port, as Debian's icecast2 service holds 8000.
    ProgramFolder first;
    Launcher running(first);
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(5000, [&] {
        icecast = childrenNamed(running.pid(), QStringLiteral("icecast2"));
        return !icecast.empty() && accepting(first.port()) && accepting(first.port() + 1);
    }));
    const passwd* owner = ::getpwuid(uid_t(processUid(icecast[0])));
    ASSERT_NE(owner, nullptr);

    ProgramFolder second;
    {
        scserv::DefaultConfig config;
        config.port = first.port();
        if (::geteuid() == 0)
            config.owner = scserv::defaultOwner();
        QFile file(second.configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(scserv::defaultIcecastConfig(config));
    }
    Launcher clashing(second);
    ASSERT_TRUE(clashing.process.waitForFinished(5000));
    EXPECT_EQ(clashing.process.exitCode(), 1);
    const QString log = QString::fromUtf8(readAll(second.launcherLog()));
    const QString expected =
        QStringLiteral("ERROR: SHOUTcast server not running: Port %1 is already in use by another program: icecast2 "
                       "(process %2, user %3). If that is Debian's Icecast service (package icecast2, which listens "
                       "on port 8000), stop it with \"sudo systemctl disable --now icecast2\". Or give this server "
                       "other ports: change <port> in %4 (the SHOUTcast source uses <port> + 1) and set the cast's "
                       "server to 127.0.0.1:<port>.")
            .arg(first.port())
            .arg(icecast[0])
            .arg(QString::fromLocal8Bit(owner->pw_name), second.configPath());
    EXPECT_TRUE(log.contains(expected)) << log.toStdString();
    // The one already running is left alone.
    EXPECT_EQ(running.process.state(), QProcess::Running);
    EXPECT_TRUE(sourceLogin(first.port(), "rosewood").startsWith("OK2"));
}

TEST(Launcher, StartsIcecastAgainWhenItCrashesAtItsStart)
{
    // Icecast 2.4 can crash when a connection comes in the first moments of
    // its start; the launcher then starts it again.
    ProgramFolder folder;
    Launcher launcher(folder, crashingIcecast(folder, 2));
    ASSERT_TRUE(waitFor(5000, [&] { return accepting(folder.port()) && accepting(folder.port() + 1); }));
    EXPECT_TRUE(sourceLogin(folder.port(), "rosewood").startsWith("OK2"));
    EXPECT_EQ(launcher.process.state(), QProcess::Running);
    const QByteArray log = readAll(folder.launcherLog());
    EXPECT_EQ(log.count("Icecast crashed at its start (signal 11"), 2) << log.constData();

    ::kill(launcher.pid(), SIGTERM);
    ASSERT_TRUE(launcher.process.waitForFinished(5000));
    EXPECT_EQ(launcher.process.exitCode(), 0);
}
