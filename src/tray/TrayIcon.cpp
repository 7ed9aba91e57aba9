/*
 * Keeps the notification-area icon in line with four flags. Active_ and SeparateIcon_ are set by
 * the owner. Minimized follows the shell's reports. NeedsAdd is true while the icon is not in the
 * area. The setters and the shell's reports call AddIcon, DeleteIcon and ModifyIcon to bring the
 * area in line. IconData caches what the shell is given. AddIcon is the only place that throws
 * EOutOfResources. Each report from the shell runs under guarded, so a failure ends up in the
 * standard error display instead of Qt's event loop.
 */
#include "tray/TrayIcon.h"

#include <QLoggingCategory>
#include <QMenu>
#include <QWidget>
#include <optional>

#include "ui/Dialogs.h"

Q_LOGGING_CATEGORY(lcTray, "orvane.tray", QtInfoMsg)

TTrayIcon::TTrayIcon(QObject* owner, std::unique_ptr<TrayShell> shell, Dialogs* errorDisplay, QWidget* errorOwner)
    : QObject(owner), shell_(std::move(shell)), errorDisplay_(errorDisplay), errorOwner_(errorOwner)
{
    Icon_ = shell_->applicationIcon();
    ShellSupported = shell_->trayAvailable();
    NeedsAdd = true;

    IconData = TrayIconData{};
    IconData.icon = Icon_;
    // The tip: the hint, or the application's title while there is none.
    const QString tip = Hint_.isEmpty() ? shell_->applicationTitle() : Hint_;
    if (!tip.isEmpty()) {
        IconData.hasTip = true;
        IconData.tip = tipText(tip);
    }

    // Receives reports from here on; Minimized is read right after, so a minimise reported
    // meanwhile is not lost.
    shell_->setEvents(this);
    Minimized = shell_->applicationMinimized();
    if (Active_ && Minimized) AddIcon();
}

TTrayIcon::~TTrayIcon()
{
    shell_->setEvents(nullptr);
    if (Active_) DeleteIcon();
}

// A text of up to 63 characters is returned as it is. For a 70-character text whose 63rd unit is a
// high surrogate, only 62 are kept, so the pair is not split.
QString TTrayIcon::tipText(const QString& text)
{
    if (text.size() <= MaxTipLength) return text;
    int n = MaxTipLength;
    if (text.at(n - 1).isHighSurrogate()) --n;
    return text.left(n);
}

void TTrayIcon::setActive(bool value)
{
    Active_ = value;
    // The icon is wanted only while active and either separate or minimised. Otherwise it goes,
    // and a hidden window is shown again.
    if (Active_ && (SeparateIcon_ || Minimized)) {
        AddIcon();
    } else {
        DeleteIcon();
        KeepWindowReachable();
    }
}

void TTrayIcon::setSeparateIcon(bool value)
{
    SeparateIcon_ = value;
    // Turning SeparateIcon off while minimised keeps the icon, because it is then the only way
    // back to the window.
    if (value) {
        if (Active_) AddIcon();
    } else if (Active_ && !Minimized) {
        DeleteIcon();
    }
}

void TTrayIcon::setHint(const QString& value)
{
    // An empty value means no tip at all; unlike the constructor, it does not fall back to the
    // title.
    if (value == Hint_) return;
    Hint_ = value;
    IconData.tip = tipText(value);
    IconData.hasTip = !value.isEmpty();
    ModifyIcon();
}

void TTrayIcon::setIcon(const QIcon& value)
{
    // Copies of the current icon share its cache key, so setting one again changes nothing.
    if (value.cacheKey() == Icon_.cacheKey()) return;
    Icon_ = value;
    IconData.icon = value;
    ModifyIcon();
}

void TTrayIcon::AddIcon()
{
    // Returns at once when the icon is inactive or already added, so callers may call it freely.
    if (!Active_ || !NeedsAdd) return;
    // Asked each time: a notification area can come and go at any moment.
    ShellSupported = shell_->trayAvailable();
    if (!ShellSupported) {
        qCDebug(lcTray) << "no notification area; the icon waits for one";
        return;
    }
    // NeedsAdd stays true on refusal, so the next minimise or new notification area tries again.
    if (!shell_->addIcon(IconData)) {
        qCWarning(lcTray) << "the desktop refused the notification-area icon";
        throw EOutOfResources(QStringLiteral("Cannot create shell notification icon"));
    }
    NeedsAdd = false;
    qCDebug(lcTray) << "icon added, tip" << (IconData.hasTip ? IconData.tip : QString());
}

bool TTrayIcon::ShowBalloon(const QString& title, const QString& text)
{
    if (!Active_ || NeedsAdd) return false;
    return shell_->showBalloon(title, text);
}

void TTrayIcon::DeleteIcon()
{
    // NeedsAdd is set even when the area is gone, so the icon is added again once one appears.
    if (ShellSupported && shell_->deleteIcon()) qCDebug(lcTray) << "icon removed";
    NeedsAdd = true;
}

void TTrayIcon::ModifyIcon()
{
    // Changes made while the icon is absent stay in IconData and are sent with the next addIcon.
    if (Active_ && ShellSupported && !NeedsAdd) shell_->modifyIcon(IconData);
}

void TTrayIcon::HandleIconMessage(TrayMouseMessage message)
{
    switch (message) {
    case TrayMouseMessage::LeftButtonUp:
        if (OnClick) OnClick(this);
        break;
    case TrayMouseMessage::LeftButtonDoubleClick:
        if (OnDblClick) OnDblClick(this);
        break;
    case TrayMouseMessage::RightButtonUp:
        HandleRightClick(this);
        break;
    case TrayMouseMessage::Other:
        break;
    }
}

void TTrayIcon::HandleRightClick(QObject* sender)
{
    const QPoint pos = shell_->cursorPos();
    // The menu pops up only while the window is hidden or the icon is separate. OnRightClick fires
    // either way, with the cursor's screen position.
    if (PopupMenu_ && (!shell_->applicationWindowVisible() || SeparateIcon_)) shell_->popupMenu(PopupMenu_, pos);
    if (OnRightClick) OnRightClick(sender, Qt::RightButton, Qt::NoModifier, pos.x(), pos.y());
}

void TTrayIcon::AppMinimize(QObject* sender)
{
    // A refused add is held back until the minimise is recorded and OnMinimize has run. The window
    // stays on the taskbar, because NeedsAdd is still true.
    std::optional<QString> failure;
    if (Active_) {
        // The icon first: the taskbar entry goes only when the icon is there
        // to bring the window back.
        if (NeedsAdd) {
            try {
                AddIcon();
            } catch (const EOutOfResources& e) {
                failure = e.message();
            }
        }
        if (!NeedsAdd) shell_->hideApplicationWindow();
    }
    Minimized = true;
    if (OnMinimize) OnMinimize(sender);
    if (failure) throw EOutOfResources(*failure);
}

void TTrayIcon::AppRestore(QObject* sender)
{
    if (Active_) {
        shell_->restoreApplicationWindow();
        // A separate icon stays; otherwise it goes, since the taskbar entry is back.
        if (!SeparateIcon_) DeleteIcon();
    }
    if (OnRestore) OnRestore(sender);
    Minimized = false;
}

void TTrayIcon::TrayChanged()
{
    if (!shell_->trayAvailable()) {
        // The icon went with the notification area.
        if (ShellSupported && !NeedsAdd) DeleteIcon();
        ShellSupported = false;
        NeedsAdd = true;
        KeepWindowReachable();
        return;
    }
    ShellSupported = true;
    // The same rule as setActive, now that an area is back.
    if (Active_ && (SeparateIcon_ || Minimized)) AddIcon();
}

void TTrayIcon::KeepWindowReachable()
{
    // The window is restored only when there is no icon, it is minimised and it is not visible.
    if (NeedsAdd && Minimized && !shell_->applicationWindowVisible()) {
        qCDebug(lcTray) << "no icon to come back by: the window is restored";
        shell_->restoreApplicationWindow();
    }
}

void TTrayIcon::iconMessage(TrayMouseMessage message)
{
    // Every report from the shell runs here. A failure goes to a box owned by errorOwner_, or is
    // only logged when there is no errorDisplay_.
    guarded(errorDisplay_, errorOwner_, [this, message] { HandleIconMessage(message); })();
}

void TTrayIcon::applicationMinimized()
{
    guarded(errorDisplay_, errorOwner_, [this] { AppMinimize(this); })();
}

void TTrayIcon::applicationRestored()
{
    guarded(errorDisplay_, errorOwner_, [this] { AppRestore(this); })();
}

void TTrayIcon::trayChanged()
{
    guarded(errorDisplay_, errorOwner_, [this] { TrayChanged(); })();
}
