/*
 * Runs Icecast as a child process and reports on it. resolveAccount turns a user and group name
 * into the ids and supplementary groups that startIcecast's child applies between fork and exec.
 * The child cannot build messages there, so it sends a Report over a pipe and exits, and the
 * parent turns the Report into text. stopIcecast ends and collects the child. checkPorts binds
 * each configured port briefly to predict whether Icecast can listen, and findIcecast and
 * describeStatus are small helpers for the launcher.
 */
#include "IcecastProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SYS_close_range
// Syscall number used when the headers lack close_range; if the kernel rejects it, the child falls
// back to a loop over descriptors.
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace scserv {

// A non-empty group replaces the user's primary gid, and the supplementary list is then built
// around that gid.
std::optional<RunAs> resolveAccount(const QString& user, const QString& group, QString* error)
{
    const QByteArray userName = user.toLocal8Bit();
    const passwd* pw = ::getpwnam(userName.constData());
    if (!pw) {
        if (error)
            *error = QStringLiteral("The user \"%1\" that Icecast should run as does not exist.").arg(user);
        return std::nullopt;
    }
    RunAs account;
    account.user = user;
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    if (!group.isEmpty()) {
        const struct group* gr = ::getgrnam(group.toLocal8Bit().constData());
        if (!gr) {
            if (error)
                *error = QStringLiteral("The group \"%1\" that Icecast should run as does not exist.").arg(group);
            return std::nullopt;
        }
        account.gid = gr->gr_gid;
    }
    // Tries 32 slots first; when the user is in more groups, getgrouplist returns -1 and sets
    // count to the size it needs, so the buffer is resized and the call repeated.
    int count = 32;
    account.groups.resize(size_t(count));
    if (::getgrouplist(userName.constData(), account.gid, account.groups.data(), &count) < 0) {
        account.groups.resize(size_t(count));
        ::getgrouplist(userName.constData(), account.gid, account.groups.data(), &count);
    }
    // Trims the buffer to the groups actually filled, so a user in 3 groups keeps 3 entries;
    // std::max stops a negative count from becoming a huge size.
    account.groups.resize(size_t(std::max(count, 0)));
    return account;
}

namespace {

// What the child was doing when it gave up, sent to the launcher with errno.
// Between fork and exec only async-signal-safe calls are allowed (the
// launcher may have threads by then), so the parent writes the message.
enum class Stage : int { BecomeUser = 1, ReadConfig, WriteLogs, Exec };

// Fixed size and sent in one write, so the parent reads it whole or not at all.
struct Report {
    Stage stage;
    int error;
};

// The write result is ignored because the child has nothing left to do but exit; 127 is the usual
// code for a program that could not be run.
[[noreturn]] void childFails(int reportFd, Stage stage, int err)
{
    const Report report{stage, err};
    (void)!::write(reportFd, &report, sizeof report);
    ::_exit(127);
}

void keepLowPortRight()
{
    // After the change of user only CAP_NET_BIND_SERVICE survives, as an
    // ambient capability that Icecast inherits. Best effort: without it a
    // port below 1024 fails with Icecast's own message.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 takes two 32-bit words; only the first is set, because CAP_NET_BIND_SERVICE is
    // below 32. The ambient raise needs the bit in both permitted and inheritable, so capset comes
    // first.
    __user_cap_data_struct data[2] = {};
    data[0].permitted = data[0].effective = data[0].inheritable = 1u << CAP_NET_BIND_SERVICE;
    if (::syscall(SYS_capset, &header, data) == 0)
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0);
}

}  // namespace

std::optional<Started> startIcecast(const QString& program, const QString& configFile, int configFd,
                                    const QString& logDir, const std::optional<RunAs>& runAs, QString* error)
{
    const auto fail = [error](const QString& why) -> std::optional<Started> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // Everything the child needs is made before the fork.
    const QByteArray programBytes = QFile::encodeName(program);
    const QByteArray configBytes = QFile::encodeName(configFile);
    const QByteArray logDirBytes = QFile::encodeName(logDir);
    // execv takes non-const char pointers, so the literals are copied into arrays. The child's
    // copy of configBytes stays valid after the fork.
    char arg0[] = "icecast2";
    char arg1[] = "-c";
    char* const argv[] = {arg0, arg1, const_cast<char*>(configBytes.constData()), nullptr};

    int output[2];
    int reportPipe[2];
    // O_CLOEXEC on the report pipe makes a successful exec close its write end, which the parent
    // reads as end-of-file. dup2 clears the flag on the copies made onto standard output and
    // error.
    if (::pipe2(output, O_CLOEXEC) != 0)
        return fail(QStringLiteral("Cannot make a pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        return fail(QStringLiteral("Cannot make a pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Taken before the fork so the child can tell whether the launcher died before the
    // parent-death signal was set.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        for (int fd : {output[0], output[1], reportPipe[0], reportPipe[1]})
            ::close(fd);
        return fail(QStringLiteral("Cannot start Icecast: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
    }
    if (pid == 0) {
        // Icecast gets its own process group: a Ctrl+C at the launcher's
        // terminal is the launcher's to handle.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored dispositions survive exec, so they are reset here to give Icecast default
        // SIGPIPE and SIGCHLD behaviour.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE})
            ::signal(sig, SIG_DFL);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // Nothing else of the launcher's is passed on.
        if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 1024; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        // Clears close-on-exec only on the configuration's descriptor, so /proc/self/fd/<configFd>
        // still resolves inside Icecast.
        if (configFd >= 0)
            ::fcntl(configFd, F_SETFD, 0);
        if (runAs) {
            ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
            if (::setgroups(runAs->groups.size(), runAs->groups.data()) != 0 || ::setgid(runAs->gid) != 0
                || ::setuid(runAs->uid) != 0)
                childFails(reportPipe[1], Stage::BecomeUser, errno);
            keepLowPortRight();
            // access checks against the real uid, which setuid has just changed, so this tests the
            // new account's rights.
            if (::access(configBytes.constData(), R_OK) != 0)
                childFails(reportPipe[1], Stage::ReadConfig, errno);
            if (!logDirBytes.isEmpty() && ::access(logDirBytes.constData(), W_OK | X_OK) != 0)
                childFails(reportPipe[1], Stage::WriteLogs, errno);
        }
        // Set last: a change of user clears it. From here Icecast dies with
        // the launcher, even when the launcher is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // If the launcher died before PDEATHSIG was set, the child has a new parent and would
        // never get the signal, so it exits.
        if (::getppid() != parent)
            ::_exit(127);
        ::execv(programBytes.constData(), argv);
        // Reached only when execv fails.
        childFails(reportPipe[1], Stage::Exec, errno);
    }

    ::close(output[1]);
    ::close(reportPipe[1]);
    // The report pipe closes on the exec; a report before that says why not.
    Report report{};
    ssize_t got;
    // On a successful exec the read returns 0, because the parent has already closed its own write
    // end. A positive count means the child sent a Report.
    while ((got = ::read(reportPipe[0], &report, sizeof report)) < 0 && errno == EINTR) {
    }
    ::close(reportPipe[0]);
    if (got > 0) {
        ::close(output[0]);
        int status = 0;
        // Collects the child, which has exited with 127, so it does not stay a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const QString user = runAs ? runAs->user : QString();
        const QString why = QString::fromLocal8Bit(std::strerror(report.error));
        switch (report.stage) {
        case Stage::BecomeUser:
            return fail(QStringLiteral("Cannot run Icecast as user %1: %2.").arg(user, why));
        case Stage::ReadConfig:
            return fail(QStringLiteral("User %1, whom Icecast runs as, cannot read the configuration %2: %3.")
                            .arg(user, configFile, why));
        case Stage::WriteLogs:
            return fail(QStringLiteral("User %1, whom Icecast runs as, cannot write to the log folder %2: %3.")
                            .arg(user, logDir, why));
        // An exec failure uses the general message below.
        case Stage::Exec:
            break;
        }
        return fail(QStringLiteral("Cannot run Icecast (%1): %2.").arg(program, why));
    }
    Started started;
    started.pid = pid;
    started.output = output[0];
    return started;
}

// Sends SIGTERM, then polls every 10 ms until graceMs passes (1500 gives about 150 polls). After
// that it sends SIGKILL and waits without a limit. ECHILD, meaning the child was already
// collected, yields -1.
int stopIcecast(pid_t pid, int graceMs)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    // Only ESRCH gives up at once; any other kill failure still goes on to wait.
    if (::kill(pid, SIGTERM) != 0 && errno == ESRCH)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

QString checkPorts(const IcecastSettings& settings, localserver::PortSource source, const QString& config)
{
    for (const ListenSocket& socket : settings.boundPorts()) {
        addrinfo hints{};
        // With no host, AI_PASSIVE yields the wildcard addresses. AI_NUMERICSERV avoids a service
        // lookup, since the port is a number.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        const QByteArray host = socket.bindAddress.toLocal8Bit();
        const QByteArray service = QByteArray::number(socket.port);
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.isEmpty() ? nullptr : host.constData(), service.constData(), &hints, &list) != 0)
            return QStringLiteral("The bind address \"%1\" cannot be resolved.").arg(socket.bindAddress);
        // Icecast listens on the first address that it can bind, as we try here.
        bool bound = false;
        int lastError = 0;
        // Stops at the first address that binds; lastError keeps the errno of the last failed
        // attempt for the message.
        for (addrinfo* a = list; a && !bound; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0)
                bound = true;
            else
                lastError = errno;
            ::close(fd);
        }
        ::freeaddrinfo(list);
        if (bound)
            continue;
        const QString where = socket.bindAddress.isEmpty()
                                  ? QStringLiteral("Port %1").arg(socket.port)
                                  : QStringLiteral("Port %1 on %2").arg(socket.port).arg(socket.bindAddress);
        // EADDRINUSE leads to a message naming whatever process holds the port and how to free it.
        if (lastError == EADDRINUSE)
            return localserver::portTakenMessage(where, socket.port, localserver::findPortHolder(socket.port), source,
                                                 config);
        if (lastError == EACCES)
            return QStringLiteral("%1 may not be used: ports below 1024 need administrator rights.").arg(where);
        return QStringLiteral("%1 cannot be used: %2.").arg(where, QString::fromLocal8Bit(std::strerror(lastError)));
    }
    return QString();
}

QString findIcecast()
{
    // icecast2 is tried before icecast, so the first name found on PATH wins.
    for (const char* name : {"icecast2", "icecast"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

QString describeStatus(int status)
{
    // -1 is what stopIcecast returns when it has no status to give.
    if (status < 0)
        return QStringLiteral("unknown status");
    if (WIFEXITED(status))
        return QStringLiteral("exit code %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("signal %1 (%2)")
            .arg(WTERMSIG(status))
            .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
    // Any other wait status, for example a stopped process, is shown as its raw number.
    return QStringLiteral("status %1").arg(status);
}

}  // namespace scserv
