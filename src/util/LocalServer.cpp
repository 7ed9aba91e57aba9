/*
 * Decides whether a cast address points at this machine and, if so, what already listens on its
 * port. Host names and numeric addresses are checked against loopback forms, the machine's
 * interfaces and its own host name. The server folder's XML config gives the listen port and
 * passwords. A key=value record keeps launcher, owner and server process ids with their start
 * times, so an old record is not mistaken for a live server. Ports are traced to processes through
 * /proc/net/tcp, /proc/net/tcp6 and each process's open descriptors, and the findings become the
 * advice shown when a port is taken.
 */
#include "util/LocalServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audio/cast/CastAddress.h"

namespace localserver {

// ------------------------------------------------------------ addresses

std::optional<Address> parseAddress(const QString& text)
{
    // mount is true unless shoutcast() holds for the parsed address. A false mount later makes
    // castTarget check the port after this one as well.
    const std::optional<audio::CastAddress> a = audio::parseCastAddress(text.toStdString());
    if (!a)
        return std::nullopt;
    Address out;
    out.host = QString::fromStdString(a->host);
    out.port = a->port;
    out.mount = !a->shoutcast();
    return out;
}

namespace {

bool isLoopbackName(const QString& name)
{
    const QString n = name.toLower();
    return n == QLatin1String("localhost") || n.endsWith(QLatin1String(".localhost"))
        || n == QLatin1String("localhost.localdomain") || n == QLatin1String("ip6-localhost")
        || n == QLatin1String("ip6-loopback");
}

// Compares one interface address with whichever of v4 or v6 is given. An entry without an address,
// or of the other family, never matches.
bool sameAddress(const sockaddr* a, const in_addr* v4, const in6_addr* v6)
{
    if (!a)
        return false;
    if (v4 && a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == v4->s_addr;
    if (v6 && a->sa_family == AF_INET6)
        return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, v6);
    return false;
}

bool isInterfaceAddress(const in_addr* v4, const in6_addr* v6)
{
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, the address counts as not this machine's.
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        found = sameAddress(i->ifa_addr, v4, v6);
    ::freeifaddrs(list);
    return found;
}

}  // namespace

bool isThisMachine(const QString& hostIn)
{
    QString host = hostIn.trimmed();
    if (host.isEmpty())
        return false;
    if (isLoopbackName(host))
        return true;
    // A scope ("fe80::1%eth0") does not change whose address it is.
    const qsizetype percent = host.indexOf(u'%');
    if (percent > 0)
        host = host.left(percent);
    const QByteArray bytes = host.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, bytes.constData(), &v4) == 1) {
        // 127.0.0.0/8, and 0.0.0.0, which Linux connects to this machine.
        if ((ntohl(v4.s_addr) >> 24) == 127 || v4.s_addr == htonl(INADDR_ANY))
            return true;
        return isInterfaceAddress(&v4, nullptr);
    }
    if (::inet_pton(AF_INET6, bytes.constData(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr mapped{};
            std::memcpy(&mapped, &v6.s6_addr[12], 4);
            return (ntohl(mapped.s_addr) >> 24) == 127 || isInterfaceAddress(&mapped, nullptr);
        }
        return isInterfaceAddress(nullptr, &v6);
    }
    // The machine's own name, with or without its domain.
    char name[256] = {};
    // One byte is held back so the name stays NUL-terminated even when gethostname fills the
    // buffer. An empty or unreadable host name means no match.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return false;
    const QString own = QString::fromLocal8Bit(name);
    // shortOwn is the text before the first dot, so for an own name "studio.lan" both "studio" and
    // "studio.lan" match, ignoring case.
    const QString shortOwn = own.section(u'.', 0, 0);
    return host.compare(own, Qt::CaseInsensitive) == 0 || host.compare(shortOwn, Qt::CaseInsensitive) == 0;
}

std::optional<int> localServerPort(const QString& text)
{
    const std::optional<Address> a = parseAddress(text);
    if (!a || !isThisMachine(a->host))
        return std::nullopt;
    return a->port;
}

// ------------------------------------------------------------ passwords

QString randomPassword()
{
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // The alphabet's 57 characters leave out I, O, l, 0 and 1. sizeof counts the terminating NUL,
    // hence the minus one, so each of the 20 draws picks an index in 0..56.
    constexpr int kLetters = int(sizeof kAlphabet) - 1;
    QString out;
    for (int i = 0; i < 20; ++i)
        out.append(QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(kLetters)]));
    return out;
}

std::optional<Access> readAccess(const QString& serverFolder)
{
    // The config file sits directly in the server folder. A missing or unreadable file gives
    // nullopt.
    QFile in(serverFolder + u'/' + QString::fromLatin1(kConfigFileName));
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    QXmlStreamReader r(&in);
    Access a;
    if (!r.readNextStartElement() || r.name() != QLatin1String("icecast"))
        return std::nullopt;
    // Only direct children of the root are visited. Unknown children are skipped whole, which
    // keeps the reader at the right depth.
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String("authentication")) {
            while (r.readNextStartElement()) {
                const QString name = r.name().toString();
                // readElementText consumes each authentication child up to its end tag. The three
                // known names are kept; other children are read and dropped.
                const QString text = r.readElementText();
                if (name == QLatin1String("source-password"))
                    a.sourcePassword = text;
                else if (name == QLatin1String("admin-user"))
                    a.adminUser = text;
                else if (name == QLatin1String("admin-password"))
                    a.adminPassword = text;
            }
        } else if (r.name() == QLatin1String("listen-socket") && a.port == 0) {
            // The first listen-socket that yields a nonzero port wins; once a.port is set, later
            // listen-socket elements fall to the skip branch below.
            while (r.readNextStartElement()) {
                if (r.name() == QLatin1String("port"))
                    a.port = r.readElementText().trimmed().toInt();
                else
                    r.skipCurrentElement();
            }
        } else {
            r.skipCurrentElement();
        }
    }
    // A parse error, or a port outside 1..65535 (including none found, or text toInt cannot read,
    // which leaves 0), rejects the whole config, passwords included.
    if (r.hasError() || a.port <= 0 || a.port > 65535)
        return std::nullopt;
    return a;
}

// ------------------------------------------------------------ the record

QString recordPath(const QString& serverFolder)
{
    return serverFolder + u'/' + QString::fromLatin1(kRecordFileName);
}

bool writeRecord(const QString& path, const Record& r)
{
    // One line per field, in the key=value form that readRecord parses.
    const QByteArray text = QStringLiteral("launcher=%1\nlauncher-start=%2\nowner=%3\nowner-start=%4\nicecast=%5\n"
                                           "port=%6\nconfig=%7\n")
                                .arg(r.launcher)
                                .arg(r.launcherStart)
                                .arg(r.owner)
                                .arg(r.ownerStart)
                                .arg(r.icecast)
                                .arg(r.port)
                                .arg(r.config)
                                .toUtf8();
    QSaveFile out(path);
    // The && chain stops at the first failure. The file becomes owner-only before any content is
    // written, and QSaveFile replaces path only at a successful commit, so a reader never sees
    // half a record.
    return out.open(QIODevice::WriteOnly) && out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && out.write(text) == text.size() && out.commit();
}

std::optional<Record> readRecord(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    Record r;
    // At most 16384 bytes are read. Lines without "=" or with an empty key are skipped, unknown
    // keys are ignored, and a number that does not parse becomes 0.
    for (const QByteArray& line : in.read(16384).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        if (key == "launcher")
            r.launcher = pid_t(value.toLong());
        else if (key == "launcher-start")
            r.launcherStart = value.toULongLong();
        else if (key == "owner")
            r.owner = pid_t(value.toLong());
        else if (key == "owner-start")
            r.ownerStart = value.toULongLong();
        else if (key == "icecast")
            r.icecast = pid_t(value.toLong());
        else if (key == "port")
            r.port = value.toInt();
        else if (key == "config")
            r.config = QString::fromUtf8(value);
    }
    // A record without a launcher pid and launcher start time counts as no record.
    if (r.launcher <= 0 || r.launcherStart == 0)
        return std::nullopt;
    return r;
}

void removeRecord(const QString& path, pid_t launcher)
{
    const std::optional<Record> r = readRecord(path);
    // Only the launcher named in the record removes it, so another launcher's record survives.
    if (r && r->launcher == launcher)
        QFile::remove(path);
}

namespace {

QByteArray readSmallFile(const QString& path, qint64 limit = 4096)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(limit) : QByteArray();
}

// The fields of /proc/<pid>/stat after the name: [0] state, [1] parent,
// [19] start time.
QList<QByteArray> statFields(pid_t pid)
{
    const QByteArray stat = readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process name in parentheses may itself hold spaces or ")", so the fields start after the
    // last ")": close + 2 skips ")" and the following space.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    return stat.mid(close + 2).split(' ');
}

}  // namespace

quint64 processStartTime(pid_t pid)
{
    if (pid <= 0)
        return 0;
    const QList<QByteArray> f = statFields(pid);
    // A process that is gone, unreadable, or in state Z or X gets start time 0, which isRunning
    // never accepts.
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X")
        return 0;
    return f[19].toULongLong();
}

bool isRunning(pid_t pid, quint64 start)
{
    // Comparing the start time as well as the pid means that a pid reused by a new process does
    // not pass for the recorded one.
    return pid > 0 && start != 0 && processStartTime(pid) == start;
}

std::optional<Record> runningServer(const QString& serverFolder)
{
    const std::optional<Record> r = readRecord(recordPath(serverFolder));
    // The record counts only while its launcher still runs; the icecast pid is not checked here.
    if (!r || !isRunning(r->launcher, r->launcherStart))
        return std::nullopt;
    return r;
}

bool isLeftOver(const Record& r)
{
    // A record whose owner is 0 is never a leftover. A record is a leftover when its owner has
    // ended or has been replaced under the same pid.
    return r.owner > 0 && !isRunning(r.owner, r.ownerStart);
}

// ------------------------------------------------------------ ports

namespace {

// Socket inodes of the TCP sockets listening on port (IPv4 and IPv6).
std::vector<QByteArray> listeningInodes(int port)
{
    std::vector<QByteArray> inodes;
    // A table that cannot be opened is skipped, and at most 100000 lines are read from each.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine();  // the heading
        for (int lines = 0; lines < 100000 && !f.atEnd(); ++lines) {
            // "  0: 00000000:1F40 00000000:0000 0A ... uid timeout inode ..."
            const QList<QByteArray> fields = f.readLine().simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A")  // 0A: LISTEN
                continue;
            // fields[1] is the local address, with the hex port after its last colon; for example,
            // "00000000:1F40" gives 8000. fields[9] is the socket inode.
            const qsizetype colon = fields[1].lastIndexOf(':');
            bool ok = false;
            if (colon < 0 || fields[1].mid(colon + 1).toInt(&ok, 16) != port || !ok)
                continue;
            if (fields[9] != "0")
                inodes.push_back(fields[9]);
        }
    }
    return inodes;
}

bool holdsSocket(pid_t pid, const std::vector<QByteArray>& inodes)
{
    if (inodes.empty())
        return false;
    // Each inode becomes the "socket:[inode]" text that readlink shows for a socket descriptor.
    std::vector<QByteArray> targets;
    for (const QByteArray& inode : inodes)
        targets.push_back("socket:[" + inode + "]");
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray dir = QFile::encodeName(fdDir);
    // entryList yields nothing when the fd folder cannot be read, as for another user's process,
    // so such a process never matches here.
    for (const QString& fd : QDir(fdDir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        char link[64];
        const QByteArray path = dir + '/' + QFile::encodeName(fd);
        // readlink adds no NUL. n is the length, and a result that fills the whole buffer may be
        // cut off, so it is skipped.
        const ssize_t n = ::readlink(path.constData(), link, sizeof link);
        if (n <= 0 || size_t(n) >= sizeof link)
            continue;
        if (std::find(targets.begin(), targets.end(), QByteArray(link, int(n))) != targets.end())
            return true;
    }
    return false;
}

struct ProcessInfo {
    QString name;
    QString user;
    pid_t parent = 0;
};

QString userName(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

ProcessInfo processInfo(pid_t pid)
{
    ProcessInfo info;
    // The name the process was started under (argv[0]); comm as a fallback.
    const QByteArray cmdline = readSmallFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // cmdline holds NUL-separated arguments, so qstrnlen up to the first NUL gives argv[0]. Only
    // the part after the last "/" is kept: "/usr/bin/icecast2" gives "icecast2".
    QByteArray argv0 = cmdline.left(qsizetype(qstrnlen(cmdline.constData(), size_t(cmdline.size()))));
    if (argv0.isEmpty())
        argv0 = readSmallFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
    info.name = QString::fromLocal8Bit(argv0.mid(argv0.lastIndexOf('/') + 1));
    for (const QByteArray& line : readSmallFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("PPid:"))
            info.parent = pid_t(line.mid(5).trimmed().toLong());
        if (!line.startsWith("Uid:"))
            continue;
        bool ok = false;
        // The Uid line holds four ids. simplified turns its tabs into single spaces, and the first
        // id, the real uid, names the user; an uid without a passwd entry shows as its number.
        const uid_t uid = uid_t(line.mid(4).simplified().split(' ').value(0).toUInt(&ok));
        if (ok)
            info.user = userName(uid);
    }
    return info;
}

std::vector<pid_t> processIds()
{
    std::vector<pid_t> ids;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        // Only all-digit names parse, so non-process entries such as "self" or "net" are left out.
        const uint id = entry.toUInt(&numeric);
        if (numeric && id > 0)
            ids.push_back(pid_t(id));
    }
    return ids;
}

bool isIcecast(const QString& name)
{
    return name == QLatin1String("icecast2") || name == QLatin1String("icecast");
}

PortHolder holderOf(pid_t pid, const ProcessInfo& info)
{
    PortHolder h;
    h.pid = pid;
    h.name = info.name;
    h.user = info.user;
    // A process named sc_serv is its own launcher, and an icecast process counts a parent named
    // sc_serv as its launcher. parent > 1 leaves out a parent that is pid 1 or unknown (0).
    if (info.name == QLatin1String("sc_serv")) {
        h.launcher = pid;
        h.launcherUser = info.user;
    } else if (isIcecast(info.name) && info.parent > 1) {
        const ProcessInfo parent = processInfo(info.parent);
        if (parent.name == QLatin1String("sc_serv")) {
            h.launcher = info.parent;
            h.launcherUser = parent.user;
        }
    }
    return h;
}

// The --port given to a launcher on its command line, 0 when none.
int portOption(pid_t launcher)
{
    const QList<QByteArray> args = readSmallFile(QStringLiteral("/proc/%1/cmdline").arg(launcher)).split('\0');
    // The arguments after argv[0] are scanned for "--port N" and "--port=N", and the first one
    // found wins. A value toInt cannot read gives 0, as does having no option.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size())
            return args[i + 1].toInt();
        if (args[i].startsWith("--port="))
            return args[i].mid(7).toInt();
    }
    return 0;
}

bool portFree(int port)
{
    for (int family : {AF_INET, AF_INET6}) {
        // Tries to bind the port on the any-address for IPv4 and then IPv6. SO_REUSEADDR lets a
        // port held only by closing connections count as free.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int r;
        // For IPv6, IPV6_V6ONLY keeps the bind from also claiming the IPv4 port, so each family is
        // judged on its own.
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(port));
            r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        const int err = errno;
        ::close(fd);
        // errno is read before close can change it. A failed socket() skips its family, and
        // EADDRNOTAVAIL on IPv6 is not counted against the port.
        if (r != 0 && !(family == AF_INET6 && err == EADDRNOTAVAIL))
            return false;
    }
    return true;
}

}  // namespace

std::optional<PortHolder> findPortHolder(int port)
{
    // First pass: a process holding one of the listening sockets is the holder, and it is found
    // exactly.
    const std::vector<QByteArray> inodes = listeningInodes(port);
    if (inodes.empty())
        return std::nullopt;
    const std::vector<pid_t> ids = processIds();
    for (pid_t pid : ids) {
        if (holdsSocket(pid, inodes))
            return holderOf(pid, processInfo(pid));
    }
    // The holder's sockets are out of sight (another user's process): a
    // running Icecast is the likely one, best one whose launcher was given
    // this port (its command line says so), never one given another port.
    // Ours (our children) we would have seen.
    std::optional<PortHolder> best;
    int bestRank = 0;
    // Second pass, worked for port 8000: an icecast whose launcher was given --port 8000 ranks 2.
    // One with no launcher or no --port ranks 1. One given 8010 ranks 0 and is never chosen. Among
    // equal ranks, the first pid listed wins.
    for (pid_t pid : ids) {
        if (pid == ::getpid())
            continue;
        const ProcessInfo info = processInfo(pid);
        if (!isIcecast(info.name) || info.parent == ::getpid())
            continue;
        PortHolder h = holderOf(pid, info);
        h.guessed = true;
        const int given = h.launcher > 0 ? portOption(h.launcher) : 0;
        const int rank = given == port ? 2 : given == 0 ? 1 : 0;
        if (rank > bestRank) {
            best = h;
            bestRank = rank;
        }
    }
    return best;
}

QString describe(const PortHolder& h)
{
    if (h.user.isEmpty())
        return QStringLiteral("%1 (process %2)").arg(h.name).arg(h.pid);
    return QStringLiteral("%1 (process %2, user %3)").arg(h.name).arg(h.pid).arg(h.user);
}

bool listensOn(pid_t pid, int port)
{
    return pid > 0 && holdsSocket(pid, listeningInodes(port));
}

bool isOwnServer(const QString& serverFolder, int port)
{
    const std::optional<Record> r = runningServer(serverFolder);
    // A server is ours when there is a live recorded launcher, the recorded port equals port, and
    // the recorded icecast pid holds a listening socket on it.
    return r && r->port == port && listensOn(r->icecast, port);
}

Target castTarget(const QString& serverFolder, const QString& castText)
{
    Target t;
    const std::optional<Address> a = parseAddress(castText);
    if (!a || !isThisMachine(a->host))
        return t;
    t.port = a->port;
    if (isOwnServer(serverFolder, a->port)) {
        t.kind = Target::Kind::OwnServer;
        return t;
    }
    const bool listened = !listeningInodes(a->port).empty() || (!a->mount && !listeningInodes(a->port + 1).empty());
    if (!listened) {
        t.kind = Target::Kind::Free;
        return t;
    }
    t.kind = Target::Kind::Foreign;
    t.holder = findPortHolder(a->port);
    // The holder is searched for on the port itself first, then on port + 1 for an address without
    // a mount. It stays empty when neither search finds one.
    if (!t.holder && !a->mount)
        t.holder = findPortHolder(a->port + 1);
    return t;
}

QString foreignServerMessage(const Target& target, const QString& serverFolder)
{
    return portTakenMessage(QStringLiteral("Port %1").arg(target.port), target.port, target.holder,
                            PortSource::CastAddress, serverFolder + u'/' + QString::fromLatin1(kConfigFileName));
}

int freePortAfter(int port)
{
    // Worked example for 8000: the candidates are 8002, 8004 … 8040, and each also needs the next
    // port (8003 …) free. p < 65535 keeps p + 1 a valid port, and 0 means no pair was free.
    for (int p = port + 2; p < 65535 && p <= port + 40; p += 2) {
        if (portFree(p) && portFree(p + 1))
            return p;
    }
    return 0;
}

QString portTakenMessage(const QString& where, int port, const std::optional<PortHolder>& holder, PortSource source,
                         const QString& config)
{
    const int other = freePortAfter(port);
    const QString otherText = other > 0 ? QString::number(other) : QStringLiteral("<port>");
    // The way out that always works: another port for this server.
    const QString anotherPort =
        source == PortSource::CastAddress
            ? QStringLiteral("give this server another port: put 127.0.0.1:%1 in the cast's Server box (the local "
                             "server follows its port; SHOUTcast sources use the port after it).")
                  .arg(otherText)
            : QStringLiteral("give this server other ports: change <port> in %1 (the SHOUTcast source uses <port> + "
                             "1) and set the cast's server to 127.0.0.1:%2.")
                  .arg(config, otherText);
    // A holder found only in findPortHolder's second pass is reported with "probably".
    const QString probably = holder && holder->guessed ? QStringLiteral("probably ") : QString();

    // A holder with a launcher belongs to a server run by sc_serv, so the advice is to leave it
    // and move ports. When the port is held by the launcher's icecast child, the launcher is named
    // as well.
    if (holder && holder->launcher > 0) {
        // Another Orvane's local server (another user's, or another home's):
        // it is that program's to end, not a service to disable.
        QString text = QStringLiteral("%1 is already in use by the local server of another Orvane: %2%3")
                           .arg(where, probably, describe(*holder));
        if (holder->launcher != holder->pid)
            text += QStringLiteral(", run by sc_serv (process %1, user %2)").arg(holder->launcher).arg(holder->launcherUser);
        return text + QStringLiteral(". Leave it to its user and ") + anotherPort;
    }
    if (holder) {
        QString text = QStringLiteral("%1 is already in use by another program: %2%3.").arg(where, probably, describe(*holder));
        if (isIcecast(holder->name))
            return text
                + QStringLiteral(" If that is Debian's Icecast service (package icecast2, which listens on port 8000), "
                                 "stop it with \"sudo systemctl disable --now icecast2\". Or ")
                + anotherPort;
        return text + QStringLiteral(" End that program, or ") + anotherPort;
    }
    // When no holder was found, only the port and the advice to move ports remain.
    return QStringLiteral("%1 is already in use by another program. End that program, or ").arg(where) + anotherPort;
}

}  // namespace localserver
