// The main window's tray icon, TrayIcon1: in the notification area from the
// window's creation to the end of the program, with the window's title as
// its tip; minimising hides the taskbar entry and a click on the icon brings
// the window back.
#pragma once

#include <QObject>
#include <memory>

#include "tray/TrayShell.h"

class Dialogs;
class QWidget;
class TTrayIcon;

class MainWindowTray {
public:
    // shell: the desktop's side; null for the real one (makeTrayShell).
    MainWindowTray(QWidget& window, Dialogs& dialogs, std::unique_ptr<TrayShell> shell = nullptr);
    ~MainWindowTray();

    TTrayIcon& trayIcon() { return *TrayIcon1; }

    // Tells the operator something without a box: a balloon at the icon,
    // where there is one. False when nothing could be shown.
    bool notify(const QString& title, const QString& text);

    // Restores the window if it is minimised, then brings it to the front.
    void TrayIcon1Click(QObject* Sender);

private:
    QWidget& window_;
    std::unique_ptr<TTrayIcon> TrayIcon1;
};
