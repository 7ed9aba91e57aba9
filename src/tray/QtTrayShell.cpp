/*
 * Connects the TrayShell interface to the real desktop, using Qt's QSystemTrayIcon and the
 * application window. Clicks on the icon become TrayMouseMessage values. An event filter on the
 * window turns its minimise and restore changes into queued reports. A one-second timer reports
 * only when the notification area comes or goes. All reports go to the receiver set by setEvents
 * and are dropped while it is null. window_ is a QPointer, so each window operation does nothing
 * once the window has been destroyed.
 */
#include "tray/QtTrayShell.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindowStateChangeEvent>

namespace {

// How often the shell looks for a notification area that came or went. Qt
// reports neither; a look is one cheap query of the display.
constexpr int kTrayPollMs = 1000;

// Trigger counts as a left-button release and Context as a right-button release. The middle click
// and every other reason become Other, which TTrayIcon ignores.
TrayMouseMessage toMouseMessage(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        return TrayMouseMessage::LeftButtonUp;
    case QSystemTrayIcon::DoubleClick:
        return TrayMouseMessage::LeftButtonDoubleClick;
    case QSystemTrayIcon::Context:
        return TrayMouseMessage::RightButtonUp;
    default:
        return TrayMouseMessage::Other;
    }
}

}  // namespace

// The icon and the timer take this as their parent, so they are destroyed with the shell.
QtTrayShell::QtTrayShell(QWidget* window)
    : window_(window), icon_(new QSystemTrayIcon(this)), trayPoll_(new QTimer(this))
{
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (events_) events_->iconMessage(toMouseMessage(reason));
    });
    if (window_) window_->installEventFilter(this);

    // Seeded with the current state, so the first timer tick reports only a real change and not
    // the state found at start.
    trayKnown_ = trayAvailable();
    trayPoll_->setInterval(kTrayPollMs);
    connect(trayPoll_, &QTimer::timeout, this, &QtTrayShell::checkTray);
    trayPoll_->start();
}

// The receiver is cleared first, and the filter is taken off the window so that the window no
// longer calls into this object.
QtTrayShell::~QtTrayShell()
{
    events_ = nullptr;
    if (window_) window_->removeEventFilter(this);
}

void QtTrayShell::setEvents(TrayShellEvents* events) { events_ = events; }

bool QtTrayShell::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTrayShell::apply(const TrayIconData& data)
{
    icon_->setIcon(data.icon);
    // Without a tip, an empty tooltip replaces any earlier one.
    icon_->setToolTip(data.hasTip ? data.tip : QString());
}

bool QtTrayShell::addIcon(const TrayIconData& data)
{
    // Refused when there is no notification area or the icon is null; success is judged by whether
    // the icon is visible after show().
    if (!trayAvailable() || data.icon.isNull()) return false;
    apply(data);
    icon_->show();
    return icon_->isVisible();
}

bool QtTrayShell::modifyIcon(const TrayIconData& data)
{
    // An icon that is not on show counts as refused, and the data is not kept for later.
    if (!icon_->isVisible()) return false;
    apply(data);
    return true;
}

bool QtTrayShell::deleteIcon()
{
    // Hides the icon in every case; the result only tells whether there was one to take away.
    const bool shown = icon_->isVisible();
    icon_->hide();
    return shown;
}

bool QtTrayShell::showBalloon(const QString& title, const QString& text)
{
    if (!icon_->isVisible() || !QSystemTrayIcon::supportsMessages()) return false;
    // 10000 ms is the display time asked for; the platform may shorten it or ignore it.
    icon_->showMessage(title, text, QSystemTrayIcon::Warning, 10000);
    return true;
}

bool QtTrayShell::applicationMinimized() { return window_ && window_->isMinimized(); }

bool QtTrayShell::applicationWindowVisible() { return window_ && window_->isVisible(); }

void QtTrayShell::hideApplicationWindow()
{
    if (window_) window_->hide();
}

void QtTrayShell::restoreApplicationWindow()
{
    if (!window_) return;
    // Clears only the minimised flag, so Maximized|Minimized comes back as Maximized.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
}

QIcon QtTrayShell::applicationIcon()
{
    QIcon icon = window_ ? window_->windowIcon() : QApplication::windowIcon();
    if (icon.isNull()) {
        // A notification area cannot show an empty icon.
        QStyle* style = window_ ? window_->style() : QApplication::style();
        // Used when neither the window nor the application has an icon.
        icon = style->standardIcon(QStyle::SP_MediaVolume);
    }
    return icon;
}

QString QtTrayShell::applicationTitle()
{
    // The title of the window that carries the taskbar entry.
    if (window_ && !window_->windowTitle().isEmpty()) return window_->windowTitle();
    // Used when there is no window or its title is empty.
    return QGuiApplication::applicationDisplayName();
}

QPoint QtTrayShell::cursorPos() { return QCursor::pos(); }

void QtTrayShell::popupMenu(QMenu* menu, const QPoint& at)
{
    if (menu) menu->popup(at);
}

void QtTrayShell::checkTray()
{
    const bool available = trayAvailable();
    // Only a change from the last known state is reported, so a steady state costs one query per
    // tick.
    if (available == trayKnown_) return;
    trayKnown_ = available;
    if (events_) events_->trayChanged();
}

bool QtTrayShell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::WindowStateChange) {
        // Only a change of the minimised flag is reported; maximising, or changing between full
        // screen and normal, says nothing.
        const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
        const bool is = window_->windowState() & Qt::WindowMinimized;
        // Reported after the change has settled: hiding or showing a window
        // from inside its own state change is not safe on every platform.
        if (!was && is)
            QMetaObject::invokeMethod(
                this, [this] { if (events_) events_->applicationMinimized(); }, Qt::QueuedConnection);
        else if (was && !is)
            QMetaObject::invokeMethod(
                this, [this] { if (events_) events_->applicationRestored(); }, Qt::QueuedConnection);
    }
    // The event is always passed on and never consumed.
    return QObject::eventFilter(watched, event);
}

std::unique_ptr<TrayShell> makeTrayShell(QWidget* window)
{
    return std::make_unique<QtTrayShell>(window);
}
