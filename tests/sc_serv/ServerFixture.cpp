/*
 * Helpers for the local server tests. ProgramFolder makes a private temporary folder holding a
 * copy of the launcher and an Icecast configuration on ports from freePortPair: the cast's port
 * and, one above it, the source port that sourceLogin talks to. Other helpers probe loopback ports
 * with raw sockets, and read /proc to find processes by executable, parent or state. collect reaps
 * only this process's children, plus the detached launchers handed back after becomeSubreaper.
 * waitFor retries any check every 5 ms until a deadline.
 */
#include "ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "IcecastConfig.h"
#include "util/LocalServer.h"

namespace scserv_test {

namespace {

// Binds 127.0.0.1:port (0: any); the port bound, or 0.
int bindLoopback(int port, int* fdOut)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the bind fails, the socket is closed and *fdOut is left as the caller set it, so a
    // caller's -1 still means nothing to close.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    // With port 0 the kernel picks a free port, and getsockname reads back which one.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *fdOut = fd;
    return ntohs(a.sin_port);
}

QByteArray readFile(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

int freePortPair()
{
    // Makes up to 50 tries. Each binds an ephemeral port and then checks that the next one binds
    // too. For example, if the kernel picks 40000, then 40001 is tried. Both sockets are closed
    // before returning, so the pair is only known to be free at the moment of the check.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int first = -1, second = -1;
        const int port = bindLoopback(0, &first);
        // Port 65535 is skipped because port + 1 would leave the 16-bit port range.
        if (port == 0 || port >= 65535) {
            if (first >= 0)
                ::close(first);
            continue;
        }
        // bindLoopback returns 0 when port + 1 is already taken.
        const bool pairFree = bindLoopback(port + 1, &second) != 0;
        ::close(first);
        if (second >= 0)
            ::close(second);
        if (pairFree)
            return port;
    }
    throw std::runtime_error("no free pair of ports");
}

ProgramFolder::ProgramFolder(Options options)
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot make a temporary folder");
    // The folder stays private (QTemporaryDir makes it 0700), as a user's
    // home is: an Icecast run as another account (the tests run as root)
    // must not need to get into it.
    QDir().mkpath(serverFolder());
    if (options.launcher && !QFile::copy(QStringLiteral(SC_SERV_EXE), serverPath()))
        throw std::runtime_error("cannot copy the launcher");
    // The port is chosen even without a configuration, so port() and port() + 1 always name a pair
    // that was free when the folder was made.
    port_ = freePortPair();
    if (options.config) {
        scserv::DefaultConfig config;
        config.port = port_;
        config.hostname = QSysInfo::machineHostName();
        if (::geteuid() == 0)
            config.owner = scserv::defaultOwner();
        QFile file(configPath());
        if (!file.open(QIODevice::WriteOnly) || file.write(scserv::defaultIcecastConfig(config)) < 0)
            throw std::runtime_error("cannot write icecast.xml");
    }
}

ProgramFolder::~ProgramFolder()
{
    // Whatever a failed test left running from here; Icecast follows its
    // launcher by itself.
    for (pid_t pid : processesWithExe(serverPath())) {
        ::kill(pid, SIGKILL);
        // Reaps each killed launcher, waiting up to 2000 ms; a process that is not our child
        // returns at once.
        collect(pid, 2000);
    }
}

QByteArray ProgramFolder::password() const
{
    // The password comes from the access data kept in the server folder, and is empty when none
    // can be read.
    const std::optional<localserver::Access> a = localserver::readAccess(serverFolder());
    return a ? a->sourcePassword.toUtf8() : QByteArray();
}

QByteArray sourceLogin(int port, const QByteArray& password, int answerMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The source login goes to port + 1, the source port beside the cast's port.
    a.sin_port = htons(uint16_t(port + 1));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const QByteArray line = password + "\r\n";
        if (::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerMs);
            // Reads until a blank line ends the reply, the peer closes, or the deadline passes, so
            // a short or partial answer is possible.
            while (!answer.contains("\r\n\r\n")) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{fd, POLLIN, 0};
                // The time left is recomputed on each pass, so the total wait stays within
                // answerMs.
                if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                    break;
                char buffer[256];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                answer.append(buffer, n);
            }
        }
    }
    ::close(fd);
    return answer;
}

bool accepting(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool waitFor(int ms, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The condition is tested before the deadline is checked, so waitFor(0, ...) still tests
        // it once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<pid_t> processesWithExe(const QString& path)
{
    std::vector<pid_t> out;
    QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        // This is an exact string match on the exe link's target, so a symlink, a "/./" in the
        // path or a different letter case does not match. Processes whose link cannot be read give
        // an empty target.
        if (ok && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == path)
            out.push_back(pid);
    }
    return out;
}

std::vector<pid_t> childrenNamed(pid_t parent, const QString& name)
{
    std::vector<pid_t> out;
    QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        if (!ok)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // The command name in parentheses may hold spaces or ')', so the last ')' is used. For
        // "123 (icecast2) S 100 ...", the text after ") " is "S 100 ...", which makes fields[1]
        // the parent id 100.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // The executable is matched on its final path component only.
        if (fields.size() > 1 && fields[1].toInt() == parent
            && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(QLatin1Char('/') + name))
            out.push_back(pid);
    }
    return out;
}

bool ended(pid_t pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    // A missing or unreadable stat file counts as ended.
    if (stat.isEmpty() || close < 0)
        return true;
    // The state letter follows ") ". Zombies ('Z') and dead processes ('X') count as ended, so an
    // unreaped child already reads as ended.
    const char state = stat.size() > close + 2 ? stat[close + 2] : '?';
    return state == 'Z' || state == 'X';
}

long processUid(pid_t pid)
{
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLong();
    }
    return -1;
}

// Orphaned descendants are reparented to this process instead of init, which is what lets collect
// wait for detached launchers.
void becomeSubreaper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

std::optional<int> collect(pid_t pid, int ms)
{
    int status = 0;
    std::optional<int> result;
    waitFor(ms, [&] {
        // With WNOHANG the call returns 0 while the process still runs, the pid once it is reaped,
        // and -1 when it is not ours, which ends the wait with no status.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            result = status;
        return r != 0;  // collected, or not ours to collect
    });
    return result;
}

pid_t startLauncherByHand(const ProgramFolder& folder, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(folder.serverPath());
    process.setArguments(arguments);
    process.setWorkingDirectory(folder.serverFolder());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw std::runtime_error("cannot start the launcher by hand");
    return pid_t(pid);
}

QByteArray httpStatus(int port, const QByteArray& path, const QByteArray& credentials)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Sent as HTTP/1.0; any credentials are base64-encoded into a Basic authorization header.
        QByteArray request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        if (!credentials.isEmpty())
            request += "Authorization: Basic " + credentials.toBase64() + "\r\n";
        request += "\r\n";
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            // Only the status line is needed. Each poll waits at most 200 ms, and the loop runs
            // until the 3 s deadline.
            while (!answer.contains("\r\n") && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0)
                    continue;
                char buffer[512];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                answer.append(buffer, n);
            }
        }
    }
    ::close(fd);
    // Without a CRLF, indexOf gives -1 and left(-1) returns the whole answer.
    return answer.left(answer.indexOf("\r\n"));
}

long fileUid(const QString& path)
{
    struct stat st;
    // Returns -1 when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? long(st.st_uid) : -1;
}

}  // namespace scserv_test
