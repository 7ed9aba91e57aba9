// TTrayIcon: keeps the program's icon in the desktop's notification area,
// hides the taskbar entry while the program is minimised, and reports mouse
// clicks on the icon as events.
//
// While Active, the icon is in the notification area exactly when
// SeparateIcon or the program is minimised, as far as the desktop lets it:
// - a desktop without a notification area gets no icon and no error; the
//   icon is added as soon as an area appears;
// - a refused add raises EOutOfResources "Cannot create shell notification
//   icon" and is tried again at the next chance (the next minimise, a new
//   notification area);
// - the taskbar entry is hidden only while the icon is there, so the window
//   can always be brought back; when the icon goes while the window is
//   hidden (the notification area went away, Active turned off), the window
//   is restored.
//
// Main thread only.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "ui/ErrorDisplay.h"
#include "tray/TrayShell.h"

class Dialogs;
class QWidget;

// The desktop refused a resource, here the notification-area icon.
class EOutOfResources : public UserError {
public:
    using UserError::UserError;
};

class TTrayIcon : public QObject, private TrayShellEvents {
    Q_OBJECT

public:
    using TNotifyEvent = std::function<void(QObject* sender)>;
    using TMouseEvent =
        std::function<void(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)>;

    // The tip holds at most this many characters.
    static constexpr int MaxTipLength = 63;

    // owner: the QObject parent. Failures while handling the desktop's
    // reports (a refused add at a minimise) go to the standard error display
    // on errorDisplay, with errorOwner as the box's owner; without
    // errorDisplay they are only logged.
    TTrayIcon(QObject* owner, std::unique_ptr<TrayShell> shell, Dialogs* errorDisplay = nullptr,
              QWidget* errorOwner = nullptr);
    ~TTrayIcon() override;

    // The component manages the icon at all. Setting it may raise
    // EOutOfResources.
    bool Active() const { return Active_; }
    void setActive(bool value);

    // Tip text; empty means no tip. Only the first 63 characters are shown.
    const QString& Hint() const { return Hint_; }
    void setHint(const QString& value);

    // The icon image, at first the application's icon.
    const QIcon& Icon() const { return Icon_; }
    void setIcon(const QIcon& value);

    // Menu popped up on a right click; not owned.
    QMenu* PopupMenu() const { return PopupMenu_; }
    void setPopupMenu(QMenu* menu) { PopupMenu_ = menu; }

    // Keep the icon even while the program is not minimised. Setting it may
    // raise EOutOfResources.
    bool SeparateIcon() const { return SeparateIcon_; }
    void setSeparateIcon(bool value);

    TNotifyEvent OnClick;       // left button released
    TNotifyEvent OnDblClick;    // left button double click
    TMouseEvent OnRightClick;   // right button released; cursor position in screen coordinates
    TNotifyEvent OnMinimize;    // the program has been minimised
    TNotifyEvent OnRestore;     // the program has been restored

    TrayShell& shell() { return *shell_; }

    // A balloon message at the icon, when the icon is in the notification
    // area; false when it could not be shown.
    bool ShowBalloon(const QString& title, const QString& text);

    // The tip for a text: its first 63 characters, never half a character.
    static QString tipText(const QString& text);

private:
    void AddIcon();
    void DeleteIcon();
    void ModifyIcon();
    void HandleIconMessage(TrayMouseMessage message);
    void HandleRightClick(QObject* sender);
    void AppMinimize(QObject* sender);
    void AppRestore(QObject* sender);
    void TrayChanged();
    // With no icon left to bring it back, a hidden window is restored.
    void KeepWindowReachable();

    // TrayShellEvents
    void iconMessage(TrayMouseMessage message) override;
    void applicationMinimized() override;
    void applicationRestored() override;
    void trayChanged() override;

    bool Active_ = false;
    QString Hint_;
    QIcon Icon_;
    QPointer<QMenu> PopupMenu_;
    bool SeparateIcon_ = false;

    TrayIconData IconData;
    bool ShellSupported = false;  // a notification area is there
    bool Minimized = false;
    bool NeedsAdd = true;         // the icon is not in the notification area

    std::unique_ptr<TrayShell> shell_;
    Dialogs* errorDisplay_;
    QPointer<QWidget> errorOwner_;
};
