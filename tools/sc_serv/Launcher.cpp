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

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Takes group and other rights away from the configuration and, when Icecast
// runs as another user, gives it to that user (so that it can still read it).
bool protectConfig(const QString& file, const std::optional<RunAs>& runAs, QString* error)
{
    const QByteArray path = QFile::encodeName(file);
    struct stat st;
    if (::stat(path.constData(), &st) != 0) {
        *error = QStringLiteral("Cannot read the configuration %1: %2").arg(file, systemError());
        return false;
    }
    if (runAs && (st.st_uid != runAs->uid || st.st_gid != runAs->gid)
        && ::chown(path.constData(), runAs->uid, runAs->gid) != 0) {
        *error = QStringLiteral("Cannot give the configuration %1 to user %2: %3").arg(file, runAs->user, systemError());
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), st.st_mode & 0700) != 0) {
        *error = QStringLiteral("Cannot make the configuration %1 private: %2").arg(file, systemError());
        return false;
    }
    return true;
}

bool writeRunningConfig(const QString& from, const QString& to, const RunAs& runAs, QString* error)
{
    QFile in(from);
    const QByteArray xml = in.open(QIODevice::ReadOnly) ? withoutChangeOwner(in.readAll()) : QByteArray();
    if (xml.isEmpty()) {
        *error = QStringLiteral("Cannot read the configuration %1.").arg(from);
        return false;
    }
    QSaveFile out(to);
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || ::fchown(int(out.handle()), runAs.uid, runAs.gid) != 0 || out.write(xml) != xml.size() || !out.commit()) {
        *error = QStringLiteral("Cannot write the configuration %1: %2").arg(to, out.errorString());
        return false;
    }
    return true;
}

}  // namespace

void LauncherLog::open(const QString& path)
{
    file_.setFileName(path);
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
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
    QString error;
    const bool configOk = ensureIcecastConfig(configFile, &error);
    if (configOk)
        p.settings = readIcecastConfig(configFile, &error);

    const QString logDir = p.settings ? p.settings->logDir : QString::fromLatin1(kDefaultLogDir);
    QDir().mkpath(logDir);
    p.log.open(QDir(logDir).filePath(QString::fromLatin1(kLauncherLogName)));
    p.log.write(QStringLiteral("sc_serv starting in %1 (process %2)").arg(p.folder).arg(::getpid()));
    if (!p.settings) {
        p.error = error;
        return;
    }
    const IcecastSettings& s = *p.settings;
    p.errorLogPath = QDir(s.logDir).filePath(s.errorLog);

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
        // Icecast opens its logs as that user.
        const QByteArray dir = QFile::encodeName(s.logDir);
        if (::chown(dir.constData(), runAs->uid, runAs->gid) != 0)
            p.log.write(QStringLiteral("Cannot give the log folder to user %1: %2")
                            .arg(user, QString::fromLocal8Bit(std::strerror(errno))));
        for (const QString& name : {s.errorLog, s.accessLog}) {
            const QByteArray file = QFile::encodeName(QDir(s.logDir).filePath(name));
            if (QFileInfo::exists(QString::fromLocal8Bit(file)))
                (void)!::chown(file.constData(), runAs->uid, runAs->gid);
        }
        p.log.write(QStringLiteral("Running Icecast as user %1").arg(user));
    }

    // The configuration holds the passwords: readable by the account that
    // runs Icecast alone.
    p.icecastConfig = configFile;
    if (!protectConfig(configFile, runAs, &error)) {
        p.error = error;
        return;
    }
    if (runAs && !s.ownerUser.isEmpty()) {
        // Started as that user already: Icecast gets the configuration
        // without <changeowner>, which it could only warn about.
        const QString copy = QDir(s.logDir).filePath(QString::fromLatin1(kRunningConfigName));
        if (!writeRunningConfig(configFile, copy, *runAs, &error)) {
            p.error = error;
            return;
        }
        p.icecastConfig = copy;
    }

    const QString portProblem = checkPorts(s);
    if (!portProblem.isEmpty()) {
        p.error = portProblem;
        return;
    }
    p.program = findIcecast();
    if (p.program.isEmpty()) {
        p.error = QStringLiteral("Icecast is not installed (Debian package icecast2).");
        return;
    }
    p.icecast = startIcecast(p.program, p.icecastConfig, s.logDir, runAs, &error);
    if (!p.icecast)
        p.error = error;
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
    // Icecast may have ended before the handler was connected.
    collectIcecast();
}

bool Launcher::startAgain(QString* error)
{
    outputNotifier_.reset();
    ::close(output_);
    output_ = -1;
    partial_.clear();
    const std::optional<Started> started =
        startIcecast(p_.program, p_.icecastConfig, p_.settings->logDir, p_.runAs, error);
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
    qsizetype end;
    while ((end = partial_.indexOf('\n')) >= 0) {
        const QString line = QString::fromLocal8Bit(partial_.left(end)).trimmed();
        partial_.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        p_.log.write(QStringLiteral("icecast: ") + line);
        recentOutput_.append(line);
        if (recentOutput_.size() > kRecentOutputLines)
            recentOutput_.removeFirst();
        // Icecast goes on when one of its ports cannot be opened, serving on
        // the others: not a server Orvane can use.
        if (state_ == State::Running && line.contains(QLatin1String("Could not create listener socket"))) {
            const QString ports = p_.settings ? checkPorts(*p_.settings) : QString();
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
        const QString ports = checkPorts(*p_.settings);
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
    finish(0);
}

void Launcher::finish(int code)
{
    // Queued: the event loop may not be running yet.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace scserv
