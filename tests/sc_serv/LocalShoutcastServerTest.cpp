// Orvane's side of the local server: start, stop and show with the real
// launcher and Icecast in a program folder of their own, and the process
// helpers behind them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <optional>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ServerFixture.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "support/ScriptedDialogs.h"
#include "util/LocalServer.h"
#include "util/Process.h"

using namespace scserv_test;
using Clock = std::chrono::steady_clock;

namespace {

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "local_shoutcast_server_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        // Launchers started detached come back to us when their starter
        // ends, so that their exit codes can be seen.
        becomeSubreaper();
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

bool exitedWithZero(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

QString local(int port) { return QStringLiteral("127.0.0.1:%1").arg(port); }

// A reconnection's restart: its result comes as an event (the server's
// readiness is looked at by a timer), waited for here.
bool restartIfDown(LocalShoutcastServer& server, const QString& serverText, int waitMs,
                   const QString& castPassword = QString())
{
    std::optional<bool> result;
    QObject context;
    server.restartIfDown(serverText, waitMs, castPassword, &context, [&](bool up) { result = up; });
    waitFor(waitMs + 3000, [&] {
        QCoreApplication::processEvents();
        return result.has_value();
    });
    return result.value_or(false);
}

QString upperAZ(QString s)
{
    for (QChar& c : s) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return s;
}

}  // namespace

TEST(LocalShoutcastServer, StartsWhenNoneRunsOnceOnlyAndStopEndsItWithExitCodeZero)
{
    ProgramFolder folder;
    ScriptedDialogs dialogs;
    LocalShoutcastServer server(folder.path(), dialogs, nullptr);
    ASSERT_EQ(FindProcessByPath(folder.serverPath()), 0);

    ASSERT_TRUE(server.StartShoutcastServer(local(folder.port())));
    // The start returns at once; the cast waits for the server to answer (the
    // ports it listens on, as whenReady sees them), and then a source logs in
    // right away, at the first try.
    ASSERT_TRUE(waitFor(5000, [&] { return LocalShoutcastServer::answers(local(folder.port())); }));
    const QByteArray answer = sourceLogin(folder.port(), folder.password());
    EXPECT_TRUE(answer.startsWith("OK2")) << "not ready once it answers: \"" << answer.constData() << '"';

    const qint64 pid = server.ShoutcastProcess();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(processesWithExe(folder.serverPath()), std::vector<pid_t>{pid_t(pid)});
    const std::vector<pid_t> icecast = childrenNamed(pid_t(pid), QStringLiteral("icecast2"));
    ASSERT_EQ(icecast.size(), 1u);

    // Found running: not started a second time, and still ours to stop.
    ASSERT_TRUE(server.StartShoutcastServer(local(folder.port())));
    EXPECT_FALSE(server.startedNow());
    EXPECT_EQ(processesWithExe(folder.serverPath()), std::vector<pid_t>{pid_t(pid)});
    EXPECT_EQ(server.ShoutcastProcess(), pid);

    ASSERT_TRUE(server.StopShoutcastServer());
    EXPECT_EQ(server.ShoutcastProcess(), 0);
    EXPECT_TRUE(exitedWithZero(collect(pid_t(pid), 3000)));
    EXPECT_TRUE(ended(icecast[0]));
    EXPECT_TRUE(processesWithExe(folder.serverPath()).empty());

    // Nothing left to stop.
    EXPECT_TRUE(server.StopShoutcastServer());
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST(LocalShoutcastServer, StartsOnlyForThisMachineOnTheCastsPortTiedToThisProgram)
{
    ProgramFolder folder;
    ScriptedDialogs dialogs;
    LocalShoutcastServer server(folder.path(), dialogs, nullptr);

    // Another machine, or no usable address: nothing is started.
    for (const QString& text : {QStringLiteral("no-such-host.invalid:%1").arg(folder.port()),
                                QStringLiteral("192.0.2.1:%1").arg(folder.port()), QStringLiteral("::::"),
                                QStringLiteral("host:99999"), QString()}) {
        EXPECT_TRUE(server.StartShoutcastServer(text)) << text.toStdString();
        EXPECT_FALSE(server.startedNow());
        EXPECT_EQ(server.ShoutcastProcess(), 0);
        EXPECT_TRUE(processesWithExe(folder.serverPath()).empty()) << text.toStdString();
    }

    // This machine at a port other than the configuration's: the server
    // follows the cast's port, and this program's life.
    const int port = freePortPair();
    ASSERT_TRUE(server.StartShoutcastServer(QStringLiteral("localhost:%1").arg(port)));
    EXPECT_TRUE(server.startedNow());
    ASSERT_TRUE(waitFor(5000, [&] { return localserver::isOwnServer(folder.serverFolder(), port); }));
    const std::optional<localserver::Record> r = localserver::runningServer(folder.serverFolder());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->launcher, server.ShoutcastProcess());
    EXPECT_EQ(r->owner, ::getpid());
    EXPECT_FALSE(accepting(folder.port()));
    const auto access = server.accessFor(QStringLiteral("127.0.0.1:%1").arg(port));
    ASSERT_TRUE(access);
    EXPECT_EQ(access->sourcePassword.toUtf8(), folder.password());
    EXPECT_NE(access->adminPassword, access->sourcePassword);
    EXPECT_FALSE(server.accessFor(QStringLiteral("192.0.2.1:%1").arg(port)));
    EXPECT_FALSE(server.accessFor(local(folder.port())));

    // A reconnection restarts it only when the cast points at it.
    const qint64 first = server.ShoutcastProcess();
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(collect(pid_t(first), 3000));
    EXPECT_TRUE(server.ownServerGone());
    EXPECT_TRUE(restartIfDown(server, QStringLiteral("192.0.2.1:%1").arg(port), 0));
    EXPECT_TRUE(restartIfDown(server, local(folder.port()), 0));
    EXPECT_TRUE(processesWithExe(folder.serverPath()).empty());
    EXPECT_TRUE(restartIfDown(server, local(port), 5000));
    EXPECT_NE(server.ShoutcastProcess(), first);
    EXPECT_EQ(processesWithExe(folder.serverPath()), std::vector<pid_t>{pid_t(server.ShoutcastProcess())});
    ASSERT_TRUE(waitFor(5000, [&] { return localserver::isOwnServer(folder.serverFolder(), port); }));

    ASSERT_TRUE(server.StopShoutcastServer());
    EXPECT_TRUE(processesWithExe(folder.serverPath()).empty());
    EXPECT_TRUE(dialogs.boxes.empty());
}

// Another home's server (another user's Orvane) on the cast's local address:
// never logged in to, nothing started, and the holder named.
TEST(LocalShoutcastServer, AnotherHomesServerOnTheCastsAddressIsRefusedByName)
{
    ProgramFolder theirs;
    const pid_t holder = startLauncherByHand(theirs, {QStringLiteral("--port"), QString::number(theirs.port())});
    std::vector<pid_t> icecast;
    ASSERT_TRUE(waitFor(5000, [&] {
        icecast = childrenNamed(holder, QStringLiteral("icecast2"));
        return !icecast.empty() && localserver::listensOn(icecast[0], theirs.port() + 1);
    }));

    ProgramFolder mine;
    ScriptedDialogs dialogs;
    LocalShoutcastServer server(mine.path(), dialogs, nullptr);
    // With the cast's shipped password, or this home's own.
    const QString shipped = QString::fromLatin1(localserver::kShippedPassword);
    ASSERT_TRUE(server.StartShoutcastServer(QStringLiteral("192.0.2.1:1")));  // makes nothing
    EXPECT_FALSE(server.StartShoutcastServer(local(theirs.port()), QString::fromUtf8(mine.password())));
    EXPECT_FALSE(server.StartShoutcastServer(local(theirs.port()), shipped));
    EXPECT_FALSE(server.startedNow());
    EXPECT_TRUE(processesWithExe(mine.serverPath()).empty());
    EXPECT_TRUE(server.startProblem().startsWith(
        QStringLiteral("The cast's server 127.0.0.1:%1 is not this Orvane's local server. Port %1 is already in use by "
                       "the local server of another Orvane: icecast2 (process %2")
            .arg(theirs.port())
            .arg(icecast[0])))
        << server.startProblem().toStdString();
    EXPECT_FALSE(server.accessFor(local(theirs.port())));
    // Nor on a reconnection.
    EXPECT_FALSE(restartIfDown(server, local(theirs.port()), 0, shipped));
    EXPECT_FALSE(server.startProblem().isEmpty());

    // With that server's own password the operator means that server: the
    // cast may go on, and nothing of ours is started.
    EXPECT_TRUE(server.StartShoutcastServer(local(theirs.port()), QString::fromUtf8(theirs.password())));
    EXPECT_FALSE(server.startedNow());
    EXPECT_TRUE(server.startProblem().isEmpty());
    EXPECT_TRUE(processesWithExe(mine.serverPath()).empty());

    ::kill(holder, SIGTERM);
    EXPECT_TRUE(exitedWithZero(collect(holder, 3000)));
}

TEST(LocalShoutcastServer, AServerStartedByHandIsNeverEndedByOrvane)
{
    ProgramFolder folder;
    const pid_t byHand = startLauncherByHand(folder);
    // Seen in the kernel's tables and the home's record, not by connecting
    // (Icecast may crash on a connection in its first moments).
    ASSERT_TRUE(waitFor(5000, [&] { return localserver::isOwnServer(folder.serverFolder(), folder.port()); }));

    ScriptedDialogs dialogs;
    LocalShoutcastServer server(folder.path(), dialogs, nullptr);
    ASSERT_TRUE(server.StartShoutcastServer(local(folder.port())));
    EXPECT_EQ(server.ShoutcastProcess(), 0);  // so the shutdown leaves it alone too
    EXPECT_EQ(processesWithExe(folder.serverPath()), std::vector<pid_t>{byHand});

    EXPECT_TRUE(server.StopShoutcastServer());
    EXPECT_EQ(server.ShoutcastProcess(), 0);
    EXPECT_FALSE(ended(byHand));
    EXPECT_TRUE(sourceLogin(folder.port(), folder.password()).startsWith("OK2"));

    ::kill(byHand, SIGTERM);
    EXPECT_TRUE(exitedWithZero(collect(byHand, 3000)));
}

TEST(LocalShoutcastServer, AnInstalledLauncherKeepsItsConfigurationAndLogsInTheHome)
{
    // The launcher in the installed folder, its configuration (on free ports)
    // in the user's home: the launcher's own folder stays as it was.
    ProgramFolder install(ProgramFolder::Options{.launcher = true, .config = false});
    ProgramFolder home(ProgramFolder::Options{.launcher = false, .config = true});
    const QStringList installedBefore = QDir(install.serverFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    ScriptedDialogs dialogs;
    LocalShoutcastServer server(install.path(), home.path(), dialogs, nullptr);
    EXPECT_EQ(server.serverPath(), install.serverPath());
    EXPECT_EQ(server.serverFolder(), home.serverFolder());
    ASSERT_TRUE(server.StartShoutcastServer(local(home.port())));
    ASSERT_TRUE(waitFor(3000, [&] { return accepting(home.port()) && accepting(home.port() + 1); }));
    EXPECT_TRUE(sourceLogin(home.port(), home.password()).startsWith("OK2"));
    const qint64 pid = server.ShoutcastProcess();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(processesWithExe(install.serverPath()), std::vector<pid_t>{pid_t(pid)});

    ASSERT_TRUE(server.StopShoutcastServer());
    EXPECT_TRUE(exitedWithZero(collect(pid_t(pid), 3000)));
    EXPECT_TRUE(QFile::exists(home.launcherLog()));
    EXPECT_TRUE(QFile::exists(home.serverFolder() + QStringLiteral("/logs/error.log")));
    EXPECT_EQ(QDir(install.serverFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), installedBefore);
}

TEST(LocalShoutcastServer, WithoutTheLauncherStartFailsAndStopAndShowFindNothing)
{
    ProgramFolder folder(ProgramFolder::Options{.launcher = false});
    ScriptedDialogs dialogs;
    LocalShoutcastServer server(folder.path(), dialogs, nullptr);

    EXPECT_FALSE(server.StartShoutcastServer(local(folder.port())));
    EXPECT_EQ(server.ShoutcastProcess(), 0);
    EXPECT_TRUE(server.StopShoutcastServer());

    server.b_SHOUTcastSHOWClick();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("SHOUTcast Server NOT Started."));
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Orvane"));
    EXPECT_EQ(dialogs.boxes[0].icon, Dialogs::Icon::None);
    EXPECT_EQ(dialogs.boxes[0].buttons, Dialogs::Buttons::Ok);
}

TEST(FindProcessByPath, IgnoresTheCaseOfLettersAToZOnlyAndNoOtherSpelling)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/Bin-\u00e4");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString exe = folder + QStringLiteral("/SleepCase");
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), exe));
    const QString link = dir.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(exe, link));

    QProcess first;
    first.start(exe, {QStringLiteral("30")});
    ASSERT_TRUE(first.waitForStarted());
    const qint64 pid = first.processId();

    const struct {
        QString path;
        bool matches;
    } cases[] = {
        {exe, true},
        {upperAZ(exe), true},
        {exe.toLower(), true},
        {QString(exe).replace(QStringLiteral("\u00e4"), QStringLiteral("\u00c4")), false},  // not A to Z
        {link, false},                                                                  // the same file
        {folder + QStringLiteral("/./SleepCase"), false},
        {exe + QStringLiteral("2"), false},
        {QString(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindProcessByPath(c.path), c.matches ? pid : 0) << c.path.toStdString();

    // This program itself is never found.
    EXPECT_EQ(FindProcessByPath(QCoreApplication::applicationFilePath()), 0);

    // Of several, the last one met (the highest id) wins.
    QProcess second;
    second.start(exe, {QStringLiteral("30")});
    ASSERT_TRUE(second.waitForStarted());
    EXPECT_EQ(FindProcessByPath(exe), std::max(pid, second.processId()));
    first.kill();
    second.kill();
    first.waitForFinished();
    second.waitForFinished();
}

TEST(KillProcess, EndsAProcessAndOneThatIgnoresSigtermAfterTheGracePeriod)
{
    const int graceMs = 300;
    const struct {
        const char* name;
        QString script;
        bool throughKill;
    } cases[] = {
        {"ends on SIGTERM", QStringLiteral("exec sleep 30"), false},
        {"ignores SIGTERM", QStringLiteral("trap '' TERM; exec sleep 30"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess p;
        p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), c.script});
        ASSERT_TRUE(p.waitForStarted());
        // The shell has become sleep once its exe says so.
        ASSERT_TRUE(waitFor(2000, [&] {
            return QFileInfo(QStringLiteral("/proc/%1/exe").arg(p.processId())).symLinkTarget().endsWith(
                QStringLiteral("/sleep"));
        }));
        const auto before = Clock::now();
        EXPECT_TRUE(KillProcess(p.processId(), graceMs));
        const auto took = Clock::now() - before;
        EXPECT_TRUE(ended(pid_t(p.processId())));
        if (c.throughKill)
            EXPECT_GE(took, std::chrono::milliseconds(graceMs));
        else
            EXPECT_LT(took, std::chrono::milliseconds(graceMs));
        const qint64 gone = p.processId();
        ASSERT_TRUE(p.waitForFinished(2000));
        EXPECT_TRUE(KillProcess(gone, graceMs)) << "a process already gone has ended";
    }
}
