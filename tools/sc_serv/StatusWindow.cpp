/*
 * Builds and keeps up the launcher's status window: the listen address and SHOUTcast mount, worked
 * out once from the settings, then a tail of the error log and a listener count polled from
 * Icecast's /admin/stats while the window is visible. Showing the window refreshes at once and
 * starts a one-second timer; hiding it stops the timer. showFailure switches the window into a
 * failed state for good: polling stops, late replies are ignored, and closing the window then
 * emits failureDismissed. No new stats request is sent while pending_ still holds one.
 */
#include "StatusWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>
#include <QXmlStreamReader>

namespace scserv {

namespace {

// The poll period, also used for the request's transfer timeout (900 ms), so a slow reply gives up
// before the next tick.
constexpr int kRefreshMs = 1000;
// How many of the newest error log lines are shown.
constexpr int kLogLines = 12;

// Empty, IPv4 any and IPv6 any all mean listening on every address: the URL then shows the host
// name, and polling goes to loopback.
bool isWildcard(const QString& address)
{
    return address.isEmpty() || address == QLatin1String("0.0.0.0") || address == QLatin1String("::");
}

// IPv6 literals need brackets in a URL, so "::1" becomes "[::1]" and the ":port" after it still
// parses.
QString hostForUrl(const QString& host)
{
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}

}  // namespace

StatusWindow::StatusWindow(const std::optional<IcecastSettings>& settings, const QString& errorLogPath,
                           QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      settings_(settings), errorLogPath_(errorLogPath)
{
    setWindowTitle(QStringLiteral("SHOUTcast Server"));

    // Stays hidden until showFailure fills it.
    failure_ = new QLabel(this);
    failure_->setWordWrap(true);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failure_->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
    failure_->hide();

    server_ = new QLabel(QStringLiteral("Icecast 2, starting"), this);
    listenAddress_ = new QLabel(this);
    listenAddress_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mount_ = new QLabel(this);
    listeners_ = new QLabel(QStringLiteral("-"), this);

    auto* facts = new QFormLayout;
    facts->addRow(QStringLiteral("Server:"), server_);
    facts->addRow(QStringLiteral("Listen address:"), listenAddress_);
    facts->addRow(QStringLiteral("Source mount:"), mount_);
    facts->addRow(QStringLiteral("Listeners:"), listeners_);

    logTitle_ = new QLabel(QStringLiteral("Error log (%1):").arg(QFileInfo(errorLogPath_).fileName()), this);
    errorLog_ = new QPlainTextEdit(this);
    errorLog_->setReadOnly(true);
    errorLog_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    errorLog_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    auto* hide = new QPushButton(QStringLiteral("Hide"), this);
    connect(hide, &QPushButton::clicked, this, &QWidget::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(hide);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(failure_);
    layout->addLayout(facts);
    layout->addWidget(logTitle_);
    layout->addWidget(errorLog_, 1);
    layout->addLayout(buttons);
    resize(520, 330);

    // Without settings, address and mount read "unknown", and requestStats never sends anything.
    if (settings_) {
        const QString bind = settings_->bindAddress();
        const QString host = isWildcard(bind) ? QSysInfo::machineHostName() : bind;
        const QString url = QStringLiteral("http://%1:%2/").arg(hostForUrl(host)).arg(settings_->port());
        listenAddress_->setText(isWildcard(bind) ? QStringLiteral("%1  (port %2 on all addresses)").arg(url).arg(settings_->port())
                                                 : url);
        const QString mount = settings_->shoutcastMount();
        // SHOUTcast sources use the port after the listen port, e.g. 8001 for 8000; an empty mount
        // means no such port is configured.
        mount_->setText(mount.isEmpty() ? QStringLiteral("none (no SHOUTcast source port configured)")
                                        : QStringLiteral("%1  (SHOUTcast sources on port %2)")
                                              .arg(mount)
                                              .arg(settings_->port() + 1));
    } else {
        listenAddress_->setText(QStringLiteral("unknown"));
        mount_->setText(QStringLiteral("unknown"));
    }

    // A child of the window, so it goes away with it.
    network_ = new QNetworkAccessManager(this);
    refreshTimer_.setInterval(kRefreshMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &StatusWindow::refresh);
}

void StatusWindow::setServerProcess(qint64 pid)
{
    server_->setText(QStringLiteral("Icecast 2, process %1").arg(pid));
}

void StatusWindow::showFailure(const QString& why)
{
    // From here on, refresh skips the stats, statsArrived drops replies, and closing the window
    // emits failureDismissed.
    failed_ = true;
    failure_->setText(why);
    failure_->show();
    server_->setText(QStringLiteral("Icecast 2, not running"));
    listeners_->setText(QStringLiteral("-"));
    showInFront();
}

void StatusWindow::showInFront()
{
    // Centred only the first time, so a place the user moved the window to is kept when it is
    // shown again.
    if (!placed_) {
        // The first time: the middle of the screen.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        placed_ = true;
    }
    // showNormal also restores it from minimized; raise and activateWindow bring it in front of
    // other windows.
    showNormal();
    raise();
    activateWindow();
}

QString StatusWindow::listenAddressText() const { return listenAddress_->text(); }
QString StatusWindow::mountText() const { return mount_->text(); }
QString StatusWindow::listenersText() const { return listeners_->text(); }

void StatusWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Refreshes at once, so the window is not a second stale when it appears.
    refresh();
    refreshTimer_.start();
}

void StatusWindow::hideEvent(QHideEvent* event)
{
    refreshTimer_.stop();
    QWidget::hideEvent(event);
}

void StatusWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window; the server goes on. After a failure
    // there is nothing to go on with.
    event->accept();
    if (failed_)
        emit failureDismissed();
}

void StatusWindow::refresh()
{
    refreshErrorLog();
    if (!failed_)
        requestStats();
}

void StatusWindow::refreshErrorLog()
{
    QFile file(errorLogPath_);
    QString text;
    if (!errorLogPath_.isEmpty() && file.open(QIODevice::ReadOnly)) {
        // The tail is enough for the last lines.
        const qint64 tail = 16 * 1024;
        if (file.size() > tail)
            file.seek(file.size() - tail);
        QList<QByteArray> lines = file.readAll().split('\n');
        // After readAll the position is the file's size, so it exceeds tail only when the seek
        // happened; the first piece then starts mid-line. E.g. size 20000: seek to 3616, pos 20000
        // > 16384, first piece dropped.
        if (file.pos() > tail && !lines.isEmpty())
            lines.removeFirst();  // cut in the middle
        // A final newline leaves an empty last element; it and blank lines at the end are dropped
        // before counting.
        while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
            lines.removeLast();
        if (lines.size() > kLogLines)
            lines = lines.mid(lines.size() - kLogLines);
        QStringList shown;
        for (const QByteArray& line : lines)
            shown.append(QString::fromUtf8(line).trimmed());
        text = shown.join(QLatin1Char('\n'));
    } else {
        text = QStringLiteral("(no error log yet)");
    }
    // setPlainText resets the scroll position and any selection, so it runs only when the text has
    // changed.
    if (text != errorLog_->toPlainText()) {
        errorLog_->setPlainText(text);
        // The newest line in sight.
        errorLog_->verticalScrollBar()->setValue(errorLog_->verticalScrollBar()->maximum());
    }
}

QString StatusWindow::pollHost() const
{
    const QString bind = settings_ ? settings_->bindAddress() : QString();
    // For a wildcard bind the stats are asked of loopback in the same family: "::" polls "::1",
    // anything else wildcard polls 127.0.0.1.
    if (bind == QLatin1String("::"))
        return QStringLiteral("::1");
    return isWildcard(bind) ? QStringLiteral("127.0.0.1") : bind;
}

void StatusWindow::requestStats()
{
    if (!settings_ || pending_)
        return;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(pollHost());
    url.setPort(settings_->port());
    url.setPath(QStringLiteral("/admin/stats"));
    QNetworkRequest request(url);
    // HTTP Basic authentication: "user:password" in UTF-8, Base64-encoded.
    const QByteArray credentials = (settings_->adminUser + QLatin1Char(':') + settings_->adminPassword).toUtf8();
    request.setRawHeader("Authorization", "Basic " + credentials.toBase64());
    request.setTransferTimeout(kRefreshMs - 100);
    // Set before sending, so the next tick returns early while this request is in flight.
    pending_ = network_->get(request);
    QNetworkReply* reply = pending_;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { statsArrived(reply); });
}

void StatusWindow::statsArrived(QNetworkReply* reply)
{
    // Scheduled first, so the reply is freed on every return path below.
    reply->deleteLater();
    // A failure may have come while the request was in flight; the failure text must not be
    // overwritten.
    if (failed_)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        listeners_->setText(QStringLiteral("- (no answer from Icecast: %1)").arg(reply->errorString()));
        return;
    }
    // <icestats> ... <listeners>N</listeners> ... <source mount="/">...</source></icestats>
    QXmlStreamReader xml(reply->readAll());
    QString listeners;
    bool onAir = false;
    const QString mount = settings_->shoutcastMount();
    // Only direct children of icestats are visited: the server-wide listeners count and each
    // source's mount attribute; whatever is inside a source is skipped.
    if (xml.readNextStartElement() && xml.name() == QLatin1String("icestats")) {
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("listeners")) {
                listeners = xml.readElementText().trimmed();
            } else if (xml.name() == QLatin1String("source")) {
                if (xml.attributes().value(QLatin1String("mount")) == mount)
                    onAir = true;
                xml.skipCurrentElement();
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    // A missing or empty count shows as "-".
    listeners_->setText(listeners.isEmpty() ? QStringLiteral("-") : listeners);
    // With a mount configured, its text now also tells whether a source is connected to it.
    if (!mount.isEmpty()) {
        mount_->setText(QStringLiteral("%1  (%2; SHOUTcast sources on port %3)")
                            .arg(mount, onAir ? QStringLiteral("source connected") : QStringLiteral("no source"))
                            .arg(settings_->port() + 1));
    }
}

}  // namespace scserv
