#include "Launcher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/ProgramHome.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace scserv {

namespace {

// Icecast gets this long to end by itself on SIGTERM (it takes about a second)
// before it is killed; the whole stop stays within the 2 s that Orvane waits.
constexpr int kIcecastGraceMs = 1500;
// How long a failure stays on the screen when nobody closes the window.
constexpr int kFailureLingerMs = 30000;
constexpr int kRecentOutputLines = 8;
// Icecast 2.4 may crash when a connection arrives in the first moments of its
// start (a race inside it); such a crash is met by starting it again.
constexpr auto kStartPhase = std::chrono::seconds(5);
constexpr int kMaxRestarts = 3;

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Takes group and other rights away from the configuration: it holds the
// passwords. It stays its owner's (Icecast reads a copy the launcher hands it).
bool protectConfig(const QString& file, QString* error)
{
    const QByteArray path = QFile::encodeName(file);
    struct stat st;
    if (::stat(path.constData(), &st) != 0) {
        *error = QStringLiteral("Cannot read the configuration %1: %2").arg(file, systemError());
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), st.st_mode & 0700) != 0) {
        *error = QStringLiteral("Cannot make the configuration %1 private: %2").arg(file, systemError());
        return false;
    }
    return true;
}

// The configuration as Icecast runs it, in a memory file that Icecast opens
// as /proc/self/fd/N: nothing of it is written to disk, and an Icecast run as
// another account needs no access to the home. The descriptor, or -1.
int memoryConfig(const QByteArray& xml, QString* error)
{
    const int fd = ::memfd_create("icecast.xml", MFD_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("Cannot hand Icecast its configuration: %1").arg(systemError());
        return -1;
    }
    qsizetype done = 0;
    while (done < xml.size()) {
        const ssize_t n = ::write(fd, xml.constData() + done, size_t(xml.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = QStringLiteral("Cannot hand Icecast its configuration: %1").arg(systemError());
            ::close(fd);
            return -1;
        }
        done += n;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// An earlier root run (before Icecast's logs went through the launcher)
// gave the log folder, the logs and the configuration to Icecast's account:
// they go back to the home's owner, and the copy of the configuration that
// Icecast read then is removed.
void reclaimHomeFiles(Prepared& p, const IcecastSettings& s, const RunAs& runAs)
{
    struct stat home;
    if (::stat(QFile::encodeName(p.folder).constData(), &home) != 0 || home.st_uid == runAs.uid)
        return;
    const QString logDir = QDir(p.folder).absoluteFilePath(s.logDir);
    QFile::remove(QDir(logDir).filePath(QStringLiteral("icecast-running.xml")));
    const QStringList files = {logDir, QDir(logDir).filePath(s.errorLog), QDir(logDir).filePath(s.accessLog),
                               QDir(logDir).filePath(s.errorLog + QStringLiteral(".old")),
                               QDir(logDir).filePath(s.accessLog + QStringLiteral(".old")), p.configPath};
    int given = 0;
    for (const QString& file : files) {
        const QByteArray path = QFile::encodeName(file);
        struct stat st;
        if (::lstat(path.constData(), &st) == 0 && st.st_uid == runAs.uid
            && ::lchown(path.constData(), home.st_uid, home.st_gid) == 0)
            ++given;
    }
    if (given > 0)
        p.log.write(QStringLiteral("Gave %1 file(s) of the log folder and the configuration back from user %2 to "
                                   "the home's owner")
                        .arg(given)
                        .arg(runAs.user));
}

// A launcher recorded in the folder that still runs: one left behind by a
// program that has ended is ended now; one still in use (its program runs,
// or it was started by hand) is this folder's server already. False, with
// p.error, in that case.
bool settleRecordedServer(Prepared& p)
{
    const QString path = localserver::recordPath(p.folder);
    const std::optional<localserver::Record> r = localserver::readRecord(path);
    if (!r || r->launcher == ::getpid() || !localserver::isRunning(r->launcher, r->launcherStart))
        return true;
    if (!localserver::isLeftOver(*r)) {
        p.error = QStringLiteral("The local server of this folder runs already: sc_serv (process %1%2).")
                      .arg(r->launcher)
                      .arg(r->owner > 0 ? QStringLiteral(", started by process %1").arg(r->owner)
                                        : QStringLiteral(", started by hand"));
        return false;
    }
    p.log.write(QStringLiteral("The local server of an earlier run still runs (sc_serv process %1, Icecast process "
                               "%2; the program that started it, process %3, has ended): ending it")
                    .arg(r->launcher)
                    .arg(r->icecast)
                    .arg(r->owner));
    const auto gone = [&] { return !localserver::isRunning(r->launcher, r->launcherStart); };
    const auto waitGone = [&](int ms) {
        for (int waited = 0; waited < ms && !gone(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return gone();
    };
    ::kill(r->launcher, SIGTERM);
    if (!waitGone(3000)) {
        ::kill(r->launcher, SIGKILL);  // its Icecast follows it
        if (!waitGone(2000)) {
            p.error = QStringLiteral("The local server of an earlier run (sc_serv process %1) does not end.")
                          .arg(r->launcher);
            return false;
        }
    }
    // Icecast ends with its launcher; its port is free once it is gone.
    if (r->icecast > 0) {
        for (int waited = 0; waited < 2000 && localserver::processStartTime(r->icecast) != 0; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QFile::remove(path);
    return true;
}

}  // namespace

void LauncherLog::open(const QString& path)
{
    file_.setFileName(path);
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void recordServer(Prepared& p, pid_t icecast)
{
    localserver::Record r;
    r.launcher = ::getpid();
    r.launcherStart = localserver::processStartTime(r.launcher);
    r.owner = p.owner;
    r.ownerStart = p.ownerStart;
    r.icecast = icecast;
    r.port = p.settings ? p.settings->port() : 0;
    r.config = p.configPath;
    if (!localserver::writeRecord(localserver::recordPath(p.folder), r))
        p.log.write(QStringLiteral("Cannot write the record %1").arg(localserver::recordPath(p.folder)));
}

void RelayedLog::open(const QString& path)
{
    file_.setFileName(path);
    file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

void RelayedLog::write(const QByteArray& line)
{
    // Icecast's default limit of a log before it starts a new one.
    constexpr qint64 kLimit = 10000 * 1024;
    if (!file_.isOpen())
        return;
    if (file_.size() > kLimit) {
        const QString name = file_.fileName();
        file_.close();
        QFile::remove(name + QStringLiteral(".old"));
        QFile::rename(name, name + QStringLiteral(".old"));
        file_.setFileName(name);
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
    }
    file_.write(line + '\n');
    file_.flush();
}

void LauncherLog::write(const QString& line)
{
    const QByteArray text = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                             + QStringLiteral("  ") + line + QLatin1Char('\n'))
                                .toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    if (file_.isOpen()) {
        file_.write(text);
        file_.flush();
    }
}

void prepare(Prepared& p)
{
    const QString configFile = QString::fromLatin1(kConfigFileName);
    p.configPath = QDir(p.folder).absoluteFilePath(configFile);
    QString error;
    const bool configOk = ensureIcecastConfig(configFile, &error);
    // A configuration that still has the cast's shipped password (written by
    // an earlier launcher) gets passwords of its own, once.
    QStringList replaced;
    QString replaceError;
    if (configOk)
        replaceShippedPasswords(configFile, &replaced, &replaceError);
    if (configOk)
        p.settings = readIcecastConfig(configFile, &error);

    const QString logDir = p.settings ? p.settings->logDir : QString::fromLatin1(kDefaultLogDir);
    // Private like the rest of the home: the logs name the listeners.
    makePrivateFolder(logDir);
    p.log.open(QDir(logDir).filePath(QString::fromLatin1(kLauncherLogName)));
    p.log.write(QStringLiteral("sc_serv starting in %1 (process %2)").arg(p.folder).arg(::getpid()));
    if (!replaced.isEmpty())
        p.log.write(QStringLiteral("The configuration had the cast's shipped default password (%1): replaced by "
                                   "passwords of its own, made at random, in %2")
                        .arg(replaced.join(QStringLiteral(", ")), p.configPath));
    if (!replaceError.isEmpty())
        p.log.write(QStringLiteral("The configuration still has the cast's shipped default password: ") + replaceError);
    if (!p.settings) {
        p.error = error;
        return;
    }
    if (!settleRecordedServer(p))
        return;
    IcecastSettings& s = *p.settings;
    if (p.port > 0)
        s.sockets.first().port = p.port;
    p.errorLogPath = QDir(p.folder).absoluteFilePath(QDir(s.logDir).filePath(s.errorLog));

    std::optional<RunAs>& runAs = p.runAs;
    if (::geteuid() == 0) {
        // Icecast refuses to run as root. Rather than leave the change of user
        // to Icecast (which would also clear its parent-death signal), the
        // launcher starts it as that user itself.
        QString user = s.ownerUser;
        QString group = s.ownerGroup;
        if (user.isEmpty()) {
            const std::optional<Account> fallback = defaultOwner();
            if (!fallback) {
                p.error = QStringLiteral("Icecast must not run as root, and there is no user to run it as "
                                         "(neither icecast2 nor nobody exists).");
                return;
            }
            user = fallback->user;
            group = fallback->group;
        }
        runAs = resolveAccount(user, group, &error);
        if (!runAs) {
            p.error = error;
            return;
        }
        // Nothing of the home becomes that account's: Icecast reads its
        // configuration from the launcher and hands its logs to it.
        reclaimHomeFiles(p, s, *runAs);
        p.logsToLauncher = true;
        p.errorLog.open(p.errorLogPath);
        p.accessLog.open(QDir(p.folder).absoluteFilePath(QDir(s.logDir).filePath(s.accessLog)));
        p.log.write(QStringLiteral("Running Icecast as user %1").arg(user));
    }

    if (!protectConfig(configFile, &error)) {
        p.error = error;
        return;
    }
    QFile in(configFile);
    RunningOptions running;
    running.port = p.port;
    running.withoutChangeOwner = runAs.has_value();
    running.logsToLauncher = p.logsToLauncher;
    const QByteArray xml = in.open(QIODevice::ReadOnly) ? runningConfig(in.readAll(), running) : QByteArray();
    if (xml.isEmpty()) {
        p.error = QStringLiteral("Cannot read the configuration %1.").arg(p.configPath);
        return;
    }
    p.configFd = memoryConfig(xml, &error);
    if (p.configFd < 0) {
        p.error = error;
        return;
    }
    p.icecastConfig = QStringLiteral("/proc/self/fd/%1").arg(p.configFd);

    const QString portProblem = checkPorts(s, p.port > 0 ? localserver::PortSource::CastAddress
                                                         : localserver::PortSource::Configuration,
                                           p.configPath);
    if (!portProblem.isEmpty()) {
        p.error = portProblem;
        return;
    }
    p.program = findIcecast();
    if (p.program.isEmpty()) {
        p.error = QStringLiteral("Icecast is not installed (Debian package icecast2).");
        return;
    }
    p.icecast = startIcecast(p.program, p.icecastConfig, p.configFd, p.logsToLauncher ? QString() : s.logDir, runAs,
                             &error);
    if (!p.icecast) {
        p.error = error;
        return;
    }
    // Recorded at once: Icecast may be listening before the window exists.
    recordServer(p, p.icecast->pid);
}

Launcher::Launcher(Prepared& prepared, int signalFd)
    : p_(prepared), signals_(signalFd, QSocketNotifier::Read)
{
    window_ = std::make_unique<StatusWindow>(p_.settings, p_.errorLogPath);
    // The window exists from the start, hidden, so that it can be found.
    window_->winId();
    connect(window_.get(), &StatusWindow::failureDismissed, this, [this] { finish(1); });
    connect(&signals_, &QSocketNotifier::activated, this, &Launcher::onSignals);
    linger_.setSingleShot(true);
    linger_.setInterval(kFailureLingerMs);
    connect(&linger_, &QTimer::timeout, this, [this] { finish(1); });
    watchOwner();

    if (!p_.icecast) {
        fail(p_.error);
        return;
    }
    watchIcecast(*p_.icecast);
}

void Launcher::watchIcecast(const Started& started)
{
    icecast_ = started.pid;
    output_ = started.output;
    startedAt_ = std::chrono::steady_clock::now();
    window_->setServerProcess(icecast_);
    const IcecastSettings& s = *p_.settings;
    p_.log.write(QStringLiteral("Icecast started (process %1), listening on port %2%3")
                     .arg(icecast_)
                     .arg(s.port())
                     .arg(s.shoutcastMount().isEmpty()
                              ? QString()
                              : QStringLiteral(", SHOUTcast source mount %1 on port %2")
                                    .arg(s.shoutcastMount())
                                    .arg(s.port() + 1)));
    outputNotifier_ = std::make_unique<QSocketNotifier>(output_, QSocketNotifier::Read);
    connect(outputNotifier_.get(), &QSocketNotifier::activated, this, &Launcher::onOutput);
    writeRecord();
    // Icecast may have ended before the handler was connected.
    collectIcecast();
}

void Launcher::writeRecord()
{
    recordServer(p_, icecast_);
}

void Launcher::watchOwner()
{
    if (p_.owner <= 0)
        return;
    // A descriptor that becomes readable when the owner has ended, whatever
    // ended it (a kill -9 included), and that a later process with the same
    // id cannot be confused with.
    ownerFd_ = int(::syscall(SYS_pidfd_open, p_.owner, 0));
    if (ownerFd_ >= 0 && localserver::isRunning(p_.owner, p_.ownerStart)) {
        ::fcntl(ownerFd_, F_SETFD, FD_CLOEXEC);
        ownerNotifier_ = std::make_unique<QSocketNotifier>(ownerFd_, QSocketNotifier::Read);
        connect(ownerNotifier_.get(), &QSocketNotifier::activated, this, [this] {
            ownerNotifier_->setEnabled(false);
            ownerEnded();
        });
        return;
    }
    if (ownerFd_ >= 0 || errno == ESRCH) {
        // Ended before the watch began.
        QMetaObject::invokeMethod(this, [this] { ownerEnded(); }, Qt::QueuedConnection);
        return;
    }
    // A kernel without process descriptors: a look twice a second.
    ownerPoll_.setInterval(500);
    connect(&ownerPoll_, &QTimer::timeout, this, [this] {
        if (!localserver::isRunning(p_.owner, p_.ownerStart)) {
            ownerPoll_.stop();
            ownerEnded();
        }
    });
    ownerPoll_.start();
}

void Launcher::ownerEnded()
{
    p_.log.write(QStringLiteral("The program that started this server (process %1) has ended: ending the server")
                     .arg(p_.owner));
    stop();
}

bool Launcher::startAgain(QString* error)
{
    outputNotifier_.reset();
    ::close(output_);
    output_ = -1;
    partial_.clear();
    const std::optional<Started> started =
        startIcecast(p_.program, p_.icecastConfig, p_.configFd, p_.logsToLauncher ? QString() : p_.settings->logDir,
                     p_.runAs, error);
    if (!started)
        return false;
    watchIcecast(*started);
    return true;
}

Launcher::~Launcher()
{
    if (icecast_ > 0)
        stopIcecast(icecast_, kIcecastGraceMs);
    if (output_ >= 0)
        ::close(output_);
    if (ownerFd_ >= 0)
        ::close(ownerFd_);
    localserver::removeRecord(localserver::recordPath(p_.folder), ::getpid());
}

void Launcher::onSignals()
{
    unsigned char buffer[64];
    const ssize_t n = ::read(int(signals_.socket()), buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
        switch (buffer[i]) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            stop();
            break;
        case SIGUSR1:
            if (state_ != State::Stopping)
                window_->showInFront();
            break;
        case SIGCHLD:
            collectIcecast();
            break;
        default:
            break;
        }
    }
}

void Launcher::onOutput()
{
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        outputNotifier_->setEnabled(false);  // Icecast has closed it: it is ending
        return;
    }
    partial_.append(buffer, n);
    // A line without end is taken as it is once it gets this long.
    constexpr qsizetype kLongestLine = 64 * 1024;
    if (!partial_.contains('\n') && partial_.size() > kLongestLine)
        partial_.append('\n');
    qsizetype end;
    while ((end = partial_.indexOf('\n')) >= 0) {
        const QByteArray raw = partial_.left(end).trimmed();
        const QString line = QString::fromLocal8Bit(raw);
        partial_.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        // With its logs on its output, Icecast's error log lines begin with
        // "[date  time]", its access log lines with the client's address.
        bool routine = false;
        if (p_.logsToLauncher && raw.startsWith('[')) {
            p_.errorLog.write(raw);
            routine = raw.contains("] INFO ") || raw.contains("] DBUG ");
        } else if (p_.logsToLauncher && raw.contains(" - ") && raw.contains(" [") && !raw.startsWith(' ')) {
            p_.accessLog.write(raw);
            continue;
        } else {
            p_.log.write(QStringLiteral("icecast: ") + line);
        }
        if (!routine) {
            recentOutput_.append(line);
            if (recentOutput_.size() > kRecentOutputLines)
                recentOutput_.removeFirst();
        }
        // Icecast goes on when one of its ports cannot be opened, serving on
        // the others: not a server Orvane can use.
        if (state_ == State::Running && line.contains(QLatin1String("Could not create listener socket"))) {
            const QString ports = p_.settings ? checkPorts(*p_.settings, portSource(), p_.configPath) : QString();
            fail(QStringLiteral("Icecast cannot listen on all its ports. %1").arg(ports).trimmed());
        }
    }
}

void Launcher::collectIcecast()
{
    if (icecast_ <= 0)
        return;
    int status = 0;
    const pid_t r = ::waitpid(icecast_, &status, WNOHANG);
    if (r != icecast_)
        return;
    icecast_ = -1;
    if (state_ != State::Running)
        return;
    if (outputNotifier_)
        onOutput();  // its last words
    if (state_ != State::Running)
        return;
    if (WIFSIGNALED(status) && std::chrono::steady_clock::now() - startedAt_ < kStartPhase
        && restarts_ < kMaxRestarts) {
        ++restarts_;
        p_.log.write(QStringLiteral("Icecast crashed at its start (%1); starting it again").arg(describeStatus(status)));
        QString error;
        if (startAgain(&error))
            return;
        fail(error);
        return;
    }
    QString why = QStringLiteral("Icecast ended unexpectedly (%1).").arg(describeStatus(status));
    if (p_.settings) {
        const QString ports = checkPorts(*p_.settings, portSource(), p_.configPath);
        if (!ports.isEmpty())
            why += QLatin1Char(' ') + ports;
    }
    fail(why);
}

void Launcher::fail(const QString& why)
{
    if (state_ != State::Running)
        return;
    state_ = State::Failed;
    localserver::removeRecord(localserver::recordPath(p_.folder), ::getpid());
    if (icecast_ > 0) {
        stopIcecast(icecast_, kIcecastGraceMs);
        icecast_ = -1;
    }
    QString text = QStringLiteral("SHOUTcast server not running: ") + why;
    if (!recentOutput_.isEmpty())
        text += QStringLiteral("\n\nIcecast said:\n") + recentOutput_.join(QLatin1Char('\n'));
    p_.log.write(QStringLiteral("ERROR: ") + QString(text).replace(QLatin1Char('\n'), QLatin1String(" | ")));
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        finish(1);  // nobody could see the window
        return;
    }
    window_->showFailure(text + QStringLiteral("\n\nsc_serv ends when this window is closed."));
    linger_.start();
}

void Launcher::stop()
{
    if (state_ == State::Failed) {
        finish(1);
        return;
    }
    if (state_ == State::Stopping)
        return;
    state_ = State::Stopping;
    const int status = stopIcecast(icecast_, kIcecastGraceMs);
    icecast_ = -1;
    p_.log.write(QStringLiteral("Icecast ended (%1); sc_serv exits").arg(describeStatus(status)));
    localserver::removeRecord(localserver::recordPath(p_.folder), ::getpid());
    finish(0);
}

void Launcher::finish(int code)
{
    // Queued: the event loop may not be running yet.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace scserv
