#include "tray/MainWindowTray.h"

#include <QApplication>
#include <QWidget>

#include "ui/ErrorDisplay.h"
#include "tray/QtTrayShell.h"
#include "tray/TrayIcon.h"

MainWindowTray::MainWindowTray(QWidget& window, Dialogs& dialogs, std::unique_ptr<TrayShell> shell)
    : window_(window)
{
    if (!shell) shell = makeTrayShell(&window);
    TrayIcon1 = std::make_unique<TTrayIcon>(nullptr, std::move(shell), &dialogs, &window);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->OnClick = [this](QObject* sender) { TrayIcon1Click(sender); };
    // A refused icon is reported and the program goes on without it; the
    // next minimise tries again.
    guarded(dialogs, &window, [this] { TrayIcon1->setActive(true); })();
    guarded(dialogs, &window, [this] { TrayIcon1->setSeparateIcon(true); })();
}

MainWindowTray::~MainWindowTray() = default;

bool MainWindowTray::notify(const QString& title, const QString& text) { return TrayIcon1->ShowBalloon(title, text); }

void MainWindowTray::TrayIcon1Click(QObject*)
{
    if (window_.isMinimized() || window_.isHidden()) {
        window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
        window_.show();
    }
    // The last active window: a modal box open over the window, or the
    // window itself.
    QWidget* front = QApplication::activeModalWidget();
    if (!front || !front->isVisible()) front = &window_;
    front->raise();
    front->activateWindow();
}
