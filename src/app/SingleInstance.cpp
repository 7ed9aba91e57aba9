#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

Q_LOGGING_CATEGORY(lcInstance, "orvane.start")

namespace {

// What a later start sends; anything else is ignored.
constexpr char kShowRequest[] = "show\n";
constexpr qsizetype kShowRequestLength = sizeof kShowRequest - 1;

// A local socket's path must fit in sockaddr_un (108 bytes with its NUL).
constexpr qsizetype kLongestSocketPath = 100;

}  // namespace

QString SingleInstance::lockFileName(const QString& home) { return home + QStringLiteral("/Orvane.lock"); }

QString SingleInstance::socketName(const QString& home)
{
    const QString beside = home + QStringLiteral("/Orvane.socket");
    if (beside.toLocal8Bit().size() <= kLongestSocketPath) return beside;
    // A deep home: the socket goes to the user's runtime folder, named after
    // the home so that every home has its own.
    const QByteArray hash =
        QCryptographicHash::hash(QFileInfo(home).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder + QStringLiteral("/orvane-") + QString::fromLatin1(hash.left(24)) + QStringLiteral(".socket");
}

SingleInstance::SingleInstance(const QString& home) : home_(home), lock_(lockFileName(home))
{
    // A lock is stale only when its process is gone, never because it is old:
    // a station runs for months.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (server_) server_->close();  // removes the socket file
    lock_.unlock();
}

SingleInstance::Claim SingleInstance::claim()
{
    if (lock_.tryLock(0)) return Claim::Claimed;
    if (lock_.error() == QLockFile::LockFailedError) return Claim::AlreadyRunning;
    qCWarning(lcInstance).noquote() << QStringLiteral("cannot make the lock file %1; a second Orvane for this home "
                                                      "would not be noticed")
                                           .arg(QDir::toNativeSeparators(lockFileName(home_)));
    return Claim::Unavailable;
}

qint64 SingleInstance::runningProcessId() const
{
    qint64 pid = 0;
    QString host, app;
    return lock_.getLockInfo(&pid, &host, &app) ? pid : 0;
}

bool SingleInstance::askRunningCopyToShowItself(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketName(home_));
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kShowRequest, kShowRequestLength);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The running copy closes the connection once it has taken the request.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

void SingleInstance::listen(std::function<void()> show)
{
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(4);
    const QString name = socketName(home_);
    // We hold the home's lock: a socket file there is a crashed copy's.
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        qCWarning(lcInstance).noquote() << QStringLiteral("cannot listen on %1 (%2); a second start cannot bring this "
                                                          "window forward")
                                               .arg(name, server_->errorString());
        return;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this, show] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // A peer that sends nothing, or too much, is dropped: a few bytes
            // within two seconds.
            QTimer::singleShot(2000, peer, [peer] { peer->abort(); });
            connect(peer, &QLocalSocket::readyRead, peer, [peer, show] {
                if (peer->bytesAvailable() < kShowRequestLength) return;
                const QByteArray request = peer->read(kShowRequestLength);
                if (request == QByteArray(kShowRequest, kShowRequestLength)) {
                    qCInfo(lcInstance) << "Orvane was started again for this home: window brought forward";
                    show();
                }
                peer->disconnectFromServer();
            });
        }
    });
}
