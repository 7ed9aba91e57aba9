// The desktop's side of a tray icon: the notification area and the
// application window that carries the taskbar entry. TTrayIcon keeps its
// logic on this side of the line; QtTrayShell is the real desktop, tests
// script their own.
#pragma once

#include <QIcon>
#include <QPoint>
#include <QString>

class QMenu;

// What the notification area shows for the icon.
struct TrayIconData {
    QIcon icon;
    bool hasTip = false;  // no tip at all when false
    QString tip;          // at most 63 characters
};

// The mouse messages the icon reports.
enum class TrayMouseMessage { LeftButtonUp, LeftButtonDoubleClick, RightButtonUp, Other };

// What the shell reports back, on the main thread.
class TrayShellEvents {
public:
    // A mouse message on the icon.
    virtual void iconMessage(TrayMouseMessage message) = 0;
    // The application window has been minimised, or restored from minimised.
    virtual void applicationMinimized() = 0;
    virtual void applicationRestored() = 0;
    // A notification area appeared or went away; ask trayAvailable().
    virtual void trayChanged() = 0;

protected:
    ~TrayShellEvents() = default;
};

class TrayShell {
public:
    virtual ~TrayShell() = default;

    // Where the reports go; null stops them.
    virtual void setEvents(TrayShellEvents* events) = 0;

    // --- notification area ---
    // The desktop has a notification area right now.
    virtual bool trayAvailable() = 0;
    // Put the icon in the area; false when the desktop refuses it.
    virtual bool addIcon(const TrayIconData& data) = 0;
    // Change image and tip of the icon in the area; false when refused.
    virtual bool modifyIcon(const TrayIconData& data) = 0;
    // Take the icon out of the area; false when it was not there.
    virtual bool deleteIcon() = 0;
    // A balloon message at the icon, which goes by itself; false when the
    // icon is not in the area or the desktop shows no such messages.
    virtual bool showBalloon(const QString& title, const QString& text) = 0;

    // --- the application window ---
    virtual bool applicationMinimized() = 0;
    virtual bool applicationWindowVisible() = 0;
    // Hides the window and with it its taskbar entry.
    virtual void hideApplicationWindow() = 0;
    // Shows the window again, restored from minimised. When it was
    // minimised, the restore is reported like any other.
    virtual void restoreApplicationWindow() = 0;
    virtual QIcon applicationIcon() = 0;
    virtual QString applicationTitle() = 0;

    // --- pointer and menus ---
    virtual QPoint cursorPos() = 0;
    virtual void popupMenu(QMenu* menu, const QPoint& at) = 0;
};
