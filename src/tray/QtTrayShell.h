// The real desktop behind a tray icon: QSystemTrayIcon for the notification
// area, and a top-level window that carries the program's taskbar entry.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "tray/TrayShell.h"

class QSystemTrayIcon;
class QTimer;

class QtTrayShell : public QObject, public TrayShell {
    Q_OBJECT

public:
    // window: the application window, watched for minimise and restore.
    explicit QtTrayShell(QWidget* window);
    ~QtTrayShell() override;

    void setEvents(TrayShellEvents* events) override;

    bool trayAvailable() override;
    bool addIcon(const TrayIconData& data) override;
    bool modifyIcon(const TrayIconData& data) override;
    bool deleteIcon() override;
    bool showBalloon(const QString& title, const QString& text) override;

    bool applicationMinimized() override;
    bool applicationWindowVisible() override;
    void hideApplicationWindow() override;
    void restoreApplicationWindow() override;
    QIcon applicationIcon() override;
    QString applicationTitle() override;

    QPoint cursorPos() override;
    void popupMenu(QMenu* menu, const QPoint& at) override;

    QSystemTrayIcon* systemTrayIcon() const { return icon_; }

    // Looks whether a notification area came or went, and reports it.
    void checkTray();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply(const TrayIconData& data);

    QPointer<QWidget> window_;
    QSystemTrayIcon* icon_;
    QTimer* trayPoll_;
    TrayShellEvents* events_ = nullptr;
    bool trayKnown_ = false;
};

// Makes the shell for a window's tray icon. The window takes one as a
// parameter (tests pass their own); without one it gets makeTrayShell's.
using TrayShellFactory = std::function<std::unique_ptr<TrayShell>(QWidget* window)>;
// The real shell: a QtTrayShell.
std::unique_ptr<TrayShell> makeTrayShell(QWidget* window);
