// A scripted desktop behind TTrayIcon: a notification area that can be
// there or not and can refuse adds, and an application window that the test
// minimises and restores as a user would. The state lives outside the shell
// so that it can be read after the icon (which owns the shell) is gone.
#pragma once

#include <QIcon>
#include <QPoint>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "tray/TrayShell.h"

struct TrayDesktop {
    // --- script ---
    bool tray = true;        // a notification area is there
    int refuseAdds = 0;      // the next adds the area refuses
    QIcon appIcon;
    QString appTitle = QStringLiteral("Orvane");
    QPoint cursor{0, 0};

    // --- what the desktop shows ---
    bool iconShown = false;
    TrayIconData shown;      // the icon's data as last added or modified
    int adds = 0;            // add requests, refused ones included
    bool windowMinimized = false;
    bool windowVisible = true;  // a minimised window still has its taskbar entry
    std::vector<std::pair<QMenu*, QPoint>> popups;
    std::vector<std::pair<QString, QString>> balloons;  // (title, text) shown

    TrayShellEvents* events = nullptr;

    // --- the user ---
    void minimize()
    {
        windowMinimized = true;
        if (events) events->applicationMinimized();
    }
    // From the taskbar, or by a click handler.
    void restore()
    {
        windowMinimized = false;
        windowVisible = true;
        if (events) events->applicationRestored();
    }
    void mouse(TrayMouseMessage message)
    {
        if (events) events->iconMessage(message);
    }
    void setTray(bool present)
    {
        tray = present;
        if (!present) iconShown = false;
        if (events) events->trayChanged();
    }

    // --- the notification area's side of a shell ---
    bool add(const TrayIconData& data)
    {
        ++adds;
        if (!tray) return false;
        if (refuseAdds > 0) {
            --refuseAdds;
            return false;
        }
        iconShown = true;
        shown = data;
        return true;
    }
    bool modify(const TrayIconData& data)
    {
        if (!iconShown) return false;
        shown = data;
        return true;
    }
    bool remove() { return std::exchange(iconShown, false); }
};

class ScriptedTrayShell final : public TrayShell {
public:
    explicit ScriptedTrayShell(TrayDesktop& desktop) : d(desktop) {}

    void setEvents(TrayShellEvents* events) override { d.events = events; }

    bool trayAvailable() override { return d.tray; }
    bool addIcon(const TrayIconData& data) override { return d.add(data); }
    bool modifyIcon(const TrayIconData& data) override { return d.modify(data); }
    bool deleteIcon() override { return d.remove(); }
    bool showBalloon(const QString& title, const QString& text) override
    {
        if (!d.iconShown) return false;
        d.balloons.emplace_back(title, text);
        return true;
    }

    bool applicationMinimized() override { return d.windowMinimized; }
    bool applicationWindowVisible() override { return d.windowVisible; }
    void hideApplicationWindow() override { d.windowVisible = false; }
    // Like the real window: restoring a minimised window is reported.
    void restoreApplicationWindow() override
    {
        d.windowVisible = true;
        if (d.windowMinimized) d.restore();
    }
    QIcon applicationIcon() override { return d.appIcon; }
    QString applicationTitle() override { return d.appTitle; }

    QPoint cursorPos() override { return d.cursor; }
    void popupMenu(QMenu* menu, const QPoint& at) override { d.popups.emplace_back(menu, at); }

private:
    TrayDesktop& d;
};
