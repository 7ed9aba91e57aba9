// The launcher on its own, with Debian's real icecast2: its configuration,
// its run until SIGTERM, Icecast's end with it, and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "IcecastConfig.h"
#include "ServerFixture.h"
#include "util/LocalServer.h"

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
        // Launchers started detached come back to us, to be collected.
        becomeSubreaper();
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
// told and then runs the real one. It lives in a folder of its own that the
// user Icecast runs as may read and write (the program folder is private).
QProcessEnvironment crashingIcecast(const ProgramFolder& folder, int crashes)
{
    static std::vector<std::unique_ptr<QTemporaryDir>> folders;
    Q_UNUSED(folder);
    folders.push_back(std::make_unique<QTemporaryDir>());
    const QString bin = folders.back()->path();
    QFile::setPermissions(bin, QFileDevice::Permissions(0x7777));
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
    EXPECT_EQ(settings->adminUser, QStringLiteral("admin"));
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

    // Passwords of its own, made at random: none is the cast's shipped one,
    // none repeats another, and another configuration gets others.
    const QStringList passwords = {settings->sourcePassword, settings->relayPassword, settings->adminPassword};
    for (const QString& password : passwords) {
        EXPECT_EQ(password.size(), 20) << password.toStdString();
        EXPECT_NE(password, QStringLiteral("rosewood"));
    }
    EXPECT_EQ(QSet<QString>(passwords.begin(), passwords.end()).size(), 3);
    const QString other = dir.filePath(QStringLiteral("other.xml"));
    ASSERT_TRUE(scserv::ensureIcecastConfig(other, &error));
    const auto otherSettings = scserv::readIcecastConfig(other, &error);
    ASSERT_TRUE(otherSettings);
    EXPECT_NE(otherSettings->sourcePassword, settings->sourcePassword);
    EXPECT_NE(otherSettings->adminPassword, settings->adminPassword);

    // It holds the passwords: its owner alone may read it.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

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

TEST(LauncherConfig, WhatIcecastReadsHasTheCastsPortAndNothingItCannotUse)
{
    const QByteArray xml =
        "<icecast><security><chroot>0</chroot><changeowner><user>u</user></changeowner></security>"
        "<listen-socket><port>8000</port><shoutcast-mount>/</shoutcast-mount></listen-socket>"
        "<listen-socket><port>9000</port></listen-socket>"
        "<logging><errorlog>error.log</errorlog><playlistlog>p.log</playlistlog><loglevel>3</loglevel></logging>"
        "</icecast>";
    const struct {
        const char* name;
        scserv::RunningOptions options;
        QByteArray source;
        QByteArray expected;  // after the XML declaration
    } cases[] = {
        {"as written", {}, xml, xml},
        {"the cast's port on the first socket alone",
         {.port = 8010},
         xml,
         QByteArray(xml).replace("<port>8000</port>", "<port>8010</port>")},
        {"without the change of user",
         {.withoutChangeOwner = true},
         xml,
         QByteArray(xml).replace("<changeowner><user>u</user></changeowner>", "")},
        {"logs on Icecast's output, a play list log dropped",
         {.logsToLauncher = true},
         xml,
         QByteArray(xml).replace("<errorlog>error.log</errorlog><playlistlog>p.log</playlistlog><loglevel>3</loglevel>",
                                 "<errorlog>-</errorlog><loglevel>3</loglevel><accesslog>-</accesslog>")},
        {"logs on Icecast's output without a logging section",
         {.logsToLauncher = true},
         "<icecast><listen-socket><port>1</port></listen-socket></icecast>",
         "<icecast><listen-socket><port>1</port></listen-socket><logging><errorlog>-</errorlog>"
         "<accesslog>-</accesslog></logging></icecast>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray out = scserv::runningConfig(c.source, c.options);
        EXPECT_TRUE(out.trimmed().endsWith(c.expected)) << out.constData();
    }
    EXPECT_TRUE(scserv::runningConfig("<icecast><port>", {}).isEmpty());
}

// An earlier launcher wrote the cast's shipped password into the
// configuration: it is replaced once, with a line in the log, and only
// where it is the shipped one.
TEST(LauncherConfig, TheShippedPasswordIsReplacedOnceWithALineInTheLog)
{
    ProgramFolder folder;
    QByteArray xml = readAll(folder.configPath());
    const QRegularExpression element(QStringLiteral("<(source|relay|admin)-password>[^<]*</"));
    xml = QString::fromUtf8(xml)
              .replace(element, QStringLiteral("<\\1-password>rosewood</"))
              .replace(QStringLiteral("<relay-password>rosewood<"), QStringLiteral("<relay-password>mine<"))
              .toUtf8();
    xml.replace("<location>Orvane</location>", "<!-- kept --><location>Orvane</location>");
    {
        QFile f(folder.configPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(xml);
    }

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Launcher launcher(folder);
        ASSERT_TRUE(waitFor(5000, [&] { return accepting(folder.port()) && accepting(folder.port() + 1); }));
        EXPECT_TRUE(sourceLogin(folder.port(), "rosewood").isEmpty()) << "the shipped password still logs in";
        EXPECT_TRUE(sourceLogin(folder.port(), folder.password()).startsWith("OK2"));
        ::kill(launcher.pid(), SIGTERM);
        ASSERT_TRUE(launcher.process.waitForFinished(5000));
    }
    QString error;
    const auto settings = scserv::readIcecastConfig(folder.configPath(), &error);
    ASSERT_TRUE(settings) << error.toStdString();
    EXPECT_EQ(settings->sourcePassword.size(), 20);
    EXPECT_EQ(settings->adminPassword.size(), 20);
    EXPECT_NE(settings->sourcePassword, settings->adminPassword);
    EXPECT_EQ(settings->relayPassword, QStringLiteral("mine"));  // the operator's own
    EXPECT_EQ(settings->port(), folder.port());
    EXPECT_TRUE(readAll(folder.configPath()).contains("<!-- kept -->"));
    const QByteArray log = readAll(folder.launcherLog());
    EXPECT_EQ(log.count("The configuration had the cast's shipped default password (source-password, "
                        "admin-password): replaced by passwords of its own, made at random"),
              1)
        << log.constData();
    EXPECT_FALSE(log.contains(settings->sourcePassword.toUtf8())) << "a password in the log";
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(folder.configPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    // Icecast 2.4 may crash on a connection in its first moments, and the
    // launcher then starts it again: the checks begin once it serves.
    ASSERT_TRUE(waitFor(5000, [&] { return httpStatus(folder.port(), "/status.xsl", {}).contains("200"); }));
    icecast = childrenNamed(launcher.pid(), QStringLiteral("icecast2"));
    ASSERT_EQ(icecast.size(), 1u);
    EXPECT_TRUE(sourceLogin(folder.port(), "wrong").isEmpty()) << "Icecast takes any password";
    const QByteArray answer = sourceLogin(folder.port(), folder.password());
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

// The configuration (written by the test readable by all) is made private;
// nothing of the folder becomes the account's that runs Icecast (another one
// when the tests run as root), not even files an earlier root run gave it,
// and Icecast's logs still arrive in the folder.
TEST(Launcher, TheFoldersFilesStayItsOwnersAndIcecastsLogsArriveThere)
{
    ProgramFolder folder;
    const QString logs = folder.serverFolder() + QStringLiteral("/logs");
    const QString errorLog = logs + QStringLiteral("/error.log");
    const QString accessLog = logs + QStringLiteral("/access.log");
    ASSERT_EQ(::chmod(QFile::encodeName(folder.configPath()).constData(), 0644), 0);
    const std::optional<scserv::Account> icecastAccount = scserv::defaultOwner();
    if (::geteuid() == 0) {
        // Left by an earlier root run: the log folder and its files given to
        // Icecast's account, and the copy of the configuration it read.
        ASSERT_TRUE(icecastAccount);
        const passwd* pw = ::getpwnam(icecastAccount->user.toLocal8Bit().constData());
        ASSERT_NE(pw, nullptr);
        ASSERT_TRUE(QDir().mkpath(logs));
        for (const QString& file : {errorLog, logs + QStringLiteral("/icecast-running.xml")}) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("earlier\n");
        }
        for (const QString& path : {logs, errorLog, logs + QStringLiteral("/icecast-running.xml")})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid), 0);
    }

    Launcher launcher(folder);
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(3000, [&] {
        icecast = childrenNamed(launcher.pid(), QStringLiteral("icecast2"));
        return !icecast.empty();
    }));
    ASSERT_TRUE(waitFor(3000, [&] { return accepting(folder.port()); }));
    if (::geteuid() == 0) {
        EXPECT_NE(processUid(icecast[0]), 0) << "Icecast runs as root";
    }
    // (Through a crash of Icecast in its first moments, which the launcher
    // answers with a new start.)
    EXPECT_TRUE(waitFor(5000, [&] { return httpStatus(folder.port(), "/status.xsl", {}).contains("200"); }))
        << "no answer to a listener";

    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(folder.configPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const long me = long(::geteuid());
    const QString record = folder.recordPath();
    for (const QString& path : {folder.serverFolder(), folder.configPath(), logs, errorLog, folder.launcherLog(), record})
        EXPECT_EQ(fileUid(path), me) << path.toStdString();
    EXPECT_FALSE(QFile::exists(logs + QStringLiteral("/icecast-running.xml")));

    ::kill(launcher.pid(), SIGTERM);
    ASSERT_TRUE(launcher.process.waitForFinished(5000));
    EXPECT_EQ(launcher.process.exitCode(), 0);
    EXPECT_EQ(fileUid(accessLog), me);
    EXPECT_TRUE(readAll(errorLog).contains("INFO main/main Icecast")) << readAll(errorLog).constData();
    EXPECT_TRUE(readAll(accessLog).contains("\"GET /status.xsl HTTP/1.0\" 200")) << readAll(accessLog).constData();
    EXPECT_FALSE(QFile::exists(record)) << "the record outlives the launcher";
}

// --port: the port of the cast's address, whatever the configuration says.
TEST(Launcher, RunsOnThePortItIsGivenAndRecordsItself)
{
    ProgramFolder folder;
    const int port = freePortPair();
    ASSERT_NE(port, folder.port());
    const pid_t launcher = startLauncherByHand(folder, {QStringLiteral("--port"), QString::number(port)});
    ASSERT_TRUE(waitFor(5000, [&] { return accepting(port) && accepting(port + 1); }));
    EXPECT_FALSE(accepting(folder.port()));
    EXPECT_TRUE(sourceLogin(port, folder.password()).startsWith("OK2"));

    const std::optional<localserver::Record> r = localserver::readRecord(folder.recordPath());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->launcher, launcher);
    EXPECT_EQ(r->owner, 0);  // started by hand
    EXPECT_EQ(r->port, port);
    EXPECT_EQ(r->config, folder.configPath());
    EXPECT_EQ(childrenNamed(launcher, QStringLiteral("icecast2")), std::vector<pid_t>{r->icecast});
    EXPECT_TRUE(localserver::isOwnServer(folder.serverFolder(), port));
    EXPECT_FALSE(localserver::isOwnServer(folder.serverFolder(), folder.port()));

    // What a cast of this home finds at its address, and a cast of another.
    using Kind = localserver::Target::Kind;
    ProgramFolder other;
    const struct {
        QString folder;
        QString text;
        Kind kind;
    } targets[] = {
        {folder.serverFolder(), QStringLiteral("127.0.0.1:%1").arg(port), Kind::OwnServer},
        {folder.serverFolder(), QStringLiteral("localhost:%1/live").arg(port), Kind::OwnServer},
        {folder.serverFolder(), QStringLiteral("127.0.0.1:%1").arg(folder.port()), Kind::Free},
        {folder.serverFolder(), QStringLiteral("192.0.2.1:%1").arg(port), Kind::Remote},
        {folder.serverFolder(), QStringLiteral("no-such-host.invalid:%1").arg(port), Kind::Remote},
        {other.serverFolder(), QStringLiteral("127.0.0.1:%1").arg(port), Kind::Foreign},
        // Only its source port taken: no SHOUTcast source can log in there.
        {other.serverFolder(), QStringLiteral("127.0.0.1:%1").arg(port - 1), Kind::Foreign},
    };
    for (const auto& t : targets) {
        const localserver::Target found = localserver::castTarget(t.folder, t.text);
        EXPECT_EQ(found.kind, t.kind) << t.text.toStdString();
    }
    const localserver::Target foreign =
        localserver::castTarget(other.serverFolder(), QStringLiteral("127.0.0.1:%1").arg(port));
    ASSERT_TRUE(foreign.holder);
    EXPECT_EQ(foreign.holder->pid, r->icecast);
    EXPECT_EQ(foreign.holder->launcher, launcher);
    EXPECT_TRUE(localserver::foreignServerMessage(foreign, other.serverFolder())
                    .startsWith(QStringLiteral("Port %1 is already in use by the local server of another Orvane: "
                                               "icecast2 (process %2")
                                    .arg(port)
                                    .arg(r->icecast)));

    ::kill(launcher, SIGTERM);
    const std::optional<int> status = collect(launcher, 5000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(localserver::runningServer(folder.serverFolder()));
}

// A stand-in for the program that starts the server with --owner.
struct Owner {
    Owner()
    {
        process.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        process.waitForStarted(5000);
    }
    ~Owner()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    pid_t pid() const { return pid_t(process.processId()); }
    QProcess process;
};

TEST(Launcher, EndsWithItsOwnerHoweverTheOwnerEnds)
{
    ProgramFolder folder;
    Owner owner;
    const pid_t launcher =
        startLauncherByHand(folder, {QStringLiteral("--owner"), QString::number(owner.pid())});
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(5000, [&] {
        icecast = childrenNamed(launcher, QStringLiteral("icecast2"));
        return !icecast.empty() && accepting(folder.port()) && accepting(folder.port() + 1);
    }));
    const std::optional<localserver::Record> r = localserver::runningServer(folder.serverFolder());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->icecast, icecast[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->owner, owner.pid());
    EXPECT_FALSE(localserver::isLeftOver(*r));

    ::kill(owner.pid(), SIGKILL);
    const std::optional<int> status = collect(launcher, 5000);
    ASSERT_TRUE(status) << "the launcher outlived its owner";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitFor(2000, [&] { return ended(icecast[0]); }));
    EXPECT_FALSE(accepting(folder.port()));
    EXPECT_FALSE(QFile::exists(folder.recordPath()));
    EXPECT_TRUE(readAll(folder.launcherLog()).contains("The program that started this server"));

    // An owner that has ended before the launcher starts: nothing runs.
    QProcess gone;
    gone.start(QStringLiteral("sleep"), {QStringLiteral("0.1")});
    ASSERT_TRUE(gone.waitForStarted(5000));
    const qint64 goneId = gone.processId();
    ASSERT_TRUE(gone.waitForFinished(5000));
    QProcess late;
    late.start(folder.serverPath(), {QStringLiteral("--owner"), QString::number(goneId)});
    ASSERT_TRUE(late.waitForFinished(5000));
    EXPECT_EQ(late.exitCode(), 1);
    EXPECT_FALSE(accepting(folder.port()));
}

// A launcher recorded in the folder whose program has ended (its record from
// an earlier run names an owner that is gone) is ended by the next one; one
// still in use is left alone, and the new one says so.
TEST(Launcher, EndsAServerLeftByAnEarlierRunAndLeavesOneInUse)
{
    ProgramFolder folder;
    Owner owner;
    const pid_t first = startLauncherByHand(folder, {QStringLiteral("--owner"), QString::number(owner.pid())});
    ASSERT_TRUE(waitFor(5000, [&] { return accepting(folder.port()) && accepting(folder.port() + 1); }));

    {
        // Its owner runs: this folder's server is in use.
        Launcher second(folder);
        ASSERT_TRUE(second.process.waitForFinished(5000));
        EXPECT_EQ(second.process.exitCode(), 1);
        EXPECT_TRUE(readAll(folder.launcherLog())
                        .contains(QStringLiteral("The local server of this folder runs already: sc_serv (process %1, "
                                                 "started by process %2).")
                                      .arg(first)
                                      .arg(owner.pid())
                                      .toUtf8()));
        EXPECT_FALSE(ended(first));
    }

    // The record as an earlier run left it: its owner a process that has
    // ended (its watch never saw the end: a program of an older version).
    std::optional<localserver::Record> r = localserver::readRecord(folder.recordPath());
    ASSERT_TRUE(r);
    QProcess gone;
    gone.start(QStringLiteral("sleep"), {QStringLiteral("0.2")});
    ASSERT_TRUE(gone.waitForStarted(5000));
    r->owner = pid_t(gone.processId());
    r->ownerStart = localserver::processStartTime(r->owner);
    ASSERT_TRUE(gone.waitForFinished(5000));
    ASSERT_TRUE(localserver::writeRecord(folder.recordPath(), *r));
    ASSERT_TRUE(localserver::isLeftOver(*r));
    const pid_t oldIcecast = r->icecast;

    Launcher next(folder);
    ASSERT_TRUE(waitFor(8000, [&] {
        const auto now = localserver::runningServer(folder.serverFolder());
        return now && now->launcher == next.pid() && accepting(folder.port() + 1);
    })) << readAll(folder.launcherLog()).constData();
    const std::optional<int> status = collect(first, 3000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(ended(oldIcecast));
    EXPECT_TRUE(sourceLogin(folder.port(), folder.password()).startsWith("OK2"));
    EXPECT_TRUE(readAll(folder.launcherLog()).contains(QStringLiteral("The local server of an earlier run still runs "
                                                                      "(sc_serv process %1")
                                                           .arg(first)
                                                           .toUtf8()));
    ::kill(next.pid(), SIGTERM);
    ASSERT_TRUE(next.process.waitForFinished(5000));
    EXPECT_EQ(next.process.exitCode(), 0);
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

// The port the advice offers: after the one taken, with the port after it,
// free now.
void expectFreePortOffered(const QString& log, const QString& before, int taken)
{
    const QRegularExpression offered(QRegularExpression::escape(before) + QStringLiteral("127\\.0\\.0\\.1:(\\d+)"));
    const QRegularExpressionMatch m = offered.match(log);
    ASSERT_TRUE(m.hasMatch()) << log.toStdString();
    const int port = m.captured(1).toInt();
    EXPECT_GT(port, taken);
    EXPECT_FALSE(accepting(port));
    EXPECT_FALSE(accepting(port + 1));
}

void writeConfigWithPort(const ProgramFolder& folder, int port)
{
    scserv::DefaultConfig config;
    config.port = port;
    if (::geteuid() == 0)
        config.owner = scserv::defaultOwner();
    QFile file(folder.configPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(scserv::defaultIcecastConfig(config));
}

TEST(Launcher, NamesTheIcecastHoldingItsPortAndTheWayOutThatFitsIt)
{
    // Another Orvane's local server on the port (here another folder's).
    ProgramFolder first;
    Launcher running(first);
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(5000, [&] {
        icecast = childrenNamed(running.pid(), QStringLiteral("icecast2"));
        return !icecast.empty() && accepting(first.port()) && accepting(first.port() + 1);
    }));
    // Serving, past a crash of Icecast in its first moments (which the
    // launcher answers with a new start, freeing the port meanwhile).
    ASSERT_TRUE(waitFor(5000, [&] { return httpStatus(first.port(), "/status.xsl", {}).contains("200"); }));
    icecast = childrenNamed(running.pid(), QStringLiteral("icecast2"));
    ASSERT_EQ(icecast.size(), 1u);
    const passwd* owner = ::getpwuid(uid_t(processUid(icecast[0])));
    ASSERT_NE(owner, nullptr);
    const QString icecastUser = QString::fromLocal8Bit(owner->pw_name);
    const QString me = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);

    ProgramFolder second;
    writeConfigWithPort(second, first.port());
    Launcher clashing(second);
    ASSERT_TRUE(clashing.process.waitForFinished(5000));
    EXPECT_EQ(clashing.process.exitCode(), 1);
    QString log = QString::fromUtf8(readAll(second.launcherLog()));
    // Found before Icecast starts, or from Icecast's own failure to listen
    // when the holder came up a moment before: the same words either way.
    const QString expected =
        QStringLiteral("Port %1 is already in use by the local server of another "
                       "Orvane: icecast2 (process %2, user %3), run by sc_serv (process %4, user %5). Leave it to its "
                       "user and give this server other ports: change <port> in %6 (the SHOUTcast source uses <port> "
                       "+ 1) and set the cast's server to ")
            .arg(first.port())
            .arg(icecast[0])
            .arg(icecastUser)
            .arg(running.pid())
            .arg(me, second.configPath());
    EXPECT_TRUE(log.contains(expected)) << log.toStdString();
    expectFreePortOffered(log, QStringLiteral("set the cast's server to "), first.port());
    EXPECT_FALSE(log.contains(QStringLiteral("systemctl"))) << log.toStdString();

    // Started by the cast (--port), the way out is the cast's Server box.
    ProgramFolder third;
    QProcess byCast;
    byCast.start(third.serverPath(), {QStringLiteral("--port"), QString::number(first.port())});
    ASSERT_TRUE(byCast.waitForFinished(5000));
    EXPECT_EQ(byCast.exitCode(), 1);
    log = QString::fromUtf8(readAll(third.launcherLog()));
    EXPECT_TRUE(log.contains(QStringLiteral("Leave it to its user and give this server another port: put ")))
        << log.toStdString();
    expectFreePortOffered(log, QStringLiteral("give this server another port: put "), first.port());
    EXPECT_TRUE(log.contains(QStringLiteral(" in the cast's Server box (the local server follows its port; SHOUTcast "
                                            "sources use the port after it).")))
        << log.toStdString();

    // The one already running is left alone.
    EXPECT_EQ(running.process.state(), QProcess::Running);
    EXPECT_TRUE(sourceLogin(first.port(), first.password()).startsWith("OK2"));
    ::kill(running.pid(), SIGTERM);
    ASSERT_TRUE(running.process.waitForFinished(5000));

    // An Icecast of no Orvane's (as Debian's service runs it): the service's
    // way out.
    ProgramFolder serviceFolder(ProgramFolder::Options{.launcher = false});
    {
        // Its logs on its output: it has no log folder of its own here.
        const QByteArray xml = scserv::runningConfig(readAll(serviceFolder.configPath()), {.logsToLauncher = true});
        QFile file(serviceFolder.configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(xml);
    }
    QProcess service;
    service.setWorkingDirectory(serviceFolder.serverFolder());
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(QStringLiteral("/usr/bin/icecast2"), {QStringLiteral("-c"), serviceFolder.configPath()});
    ASSERT_TRUE(service.waitForStarted(5000));
    // Seen listening in the kernel's tables, not by connecting: Icecast may
    // crash on a connection in its first moments.
    ASSERT_TRUE(waitFor(5000, [&] {
        return localserver::listensOn(pid_t(service.processId()), serviceFolder.port())
            && localserver::listensOn(pid_t(service.processId()), serviceFolder.port() + 1);
    })) << service.readAll().constData();
    ProgramFolder fourth;
    writeConfigWithPort(fourth, serviceFolder.port());
    Launcher clash(fourth);
    ASSERT_TRUE(clash.process.waitForFinished(5000));
    log = QString::fromUtf8(readAll(fourth.launcherLog()));
    EXPECT_TRUE(log.contains(QStringLiteral("Port %1 is already in use by another program: icecast2 (process %2")
                                 .arg(serviceFolder.port())
                                 .arg(service.processId())))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("If that is Debian's Icecast service (package icecast2, which listens on "
                                            "port 8000), stop it with \"sudo systemctl disable --now icecast2\". Or "
                                            "give this server other ports")))
        << log.toStdString();
    service.terminate();
    service.waitForFinished(5000);
}

// Two accounts on one machine: the second one's server does not start on the
// port of the first one's, and says whose server holds it; nobody gets in
// with the shipped password. Needs root to act as two accounts.
TEST(Launcher, AnotherAccountsServerIsNamedAndTheShippedPasswordOpensNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as a second account (nobody) needs root";
    // Started as the cast starts it: with the port of its address.
    ProgramFolder mine;
    const pid_t running = startLauncherByHand(mine, {QStringLiteral("--port"), QString::number(mine.port())});
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(5000, [&] {
        icecast = childrenNamed(running, QStringLiteral("icecast2"));
        return !icecast.empty() && accepting(mine.port()) && accepting(mine.port() + 1);
    }));

    // Anyone who reaches the port: the shipped password neither logs a source
    // in nor opens the admin pages; the home's own passwords do.
    const auto access = localserver::readAccess(mine.serverFolder());
    ASSERT_TRUE(access);
    EXPECT_TRUE(sourceLogin(mine.port(), "rosewood").isEmpty());
    EXPECT_TRUE(httpStatus(mine.port(), "/admin/stats", "admin:rosewood").contains("401"));
    EXPECT_TRUE(httpStatus(mine.port(), "/admin/stats", "admin:" + access->adminPassword.toUtf8()).contains("200"));

    // The other account's program folder, its own.
    ProgramFolder theirs;
    writeConfigWithPort(theirs, mine.port());
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QProcess chown;
    chown.start(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("nobody:"), theirs.path()});
    ASSERT_TRUE(chown.waitForFinished(5000));
    ASSERT_EQ(chown.exitCode(), 0);
    QProcess other;
    other.setWorkingDirectory(theirs.serverFolder());
    other.setProcessChannelMode(QProcess::ForwardedChannels);
    other.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                                          QStringLiteral("--clear-groups"), theirs.serverPath()});
    ASSERT_TRUE(other.waitForFinished(5000));
    EXPECT_EQ(other.exitCode(), 1);
    const QString log = QString::fromUtf8(readAll(theirs.launcherLog()));
    // Root's sockets are out of nobody's sight: the holder is the likely one.
    const QString expected =
        QStringLiteral("Port %1 is already in use by the local server of another Orvane: probably icecast2 (process "
                       "%2, user %3), run by sc_serv (process %4, user root). Leave it to its user and give this "
                       "server other ports")
            .arg(mine.port())
            .arg(icecast[0])
            .arg(QString::fromLocal8Bit(::getpwuid(uid_t(processUid(icecast[0])))->pw_name))
            .arg(running);
    EXPECT_TRUE(log.contains(expected)) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("systemctl"))) << log.toStdString();
    EXPECT_EQ(fileUid(theirs.launcherLog()), long(nobody->pw_uid));
    EXPECT_FALSE(ended(running));
    ::kill(running, SIGTERM);
    EXPECT_TRUE(collect(running, 5000));
}

TEST(Launcher, StartsIcecastAgainWhenItCrashesAtItsStart)
{
    // Icecast 2.4 can crash when a connection comes in the first moments of
    // its start; the launcher then starts it again.
    ProgramFolder folder;
    Launcher launcher(folder, crashingIcecast(folder, 2));
    ASSERT_TRUE(waitFor(5000, [&] { return accepting(folder.port()) && accepting(folder.port() + 1); }));
    EXPECT_TRUE(sourceLogin(folder.port(), folder.password()).startsWith("OK2"));
    EXPECT_EQ(launcher.process.state(), QProcess::Running);
    const QByteArray log = readAll(folder.launcherLog());
    EXPECT_EQ(log.count("Icecast crashed at its start (signal 11"), 2) << log.constData();

    ::kill(launcher.pid(), SIGTERM);
    ASSERT_TRUE(launcher.process.waitForFinished(5000));
    EXPECT_EQ(launcher.process.exitCode(), 0);
}
