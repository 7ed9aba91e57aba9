// The main window's tray icon and the status bar's log viewer, on the real
// window with a scripted library and scripted dialogs. The tray icon's
// notification area is scripted where a test needs one (offscreen has none);
// the window itself is real.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include "ScriptedTrayShell.h"
#include "app/MainWindow.h"
#include "cast_broadcast/CastBroadcast.h"
#include "server_broadcast/ServerBroadcast.h"
#include "ui/StatusBar.h"
#include "ui/TrackListBox.h"
#include "support/ScriptedAudio.h"
#include "support/ScriptedDialogs.h"
#include "tray/MainWindowTray.h"
#include "tray/QtTrayShell.h"
#include "tray/TrayIcon.h"

namespace {

// The real window behind the shell, a scripted notification area.
class DesktopTrayShell final : public QtTrayShell {
public:
    DesktopTrayShell(QWidget* window, TrayDesktop& desktop) : QtTrayShell(window), d(desktop) {}
    void setEvents(TrayShellEvents* events) override
    {
        d.events = events;
        QtTrayShell::setEvents(events);
    }
    bool trayAvailable() override { return d.tray; }
    bool addIcon(const TrayIconData& data) override { return d.add(data); }
    bool modifyIcon(const TrayIconData& data) override { return d.modify(data); }
    bool deleteIcon() override { return d.remove(); }
    void popupMenu(QMenu* menu, const QPoint& at) override { d.popups.emplace_back(menu, at); }
    bool showBalloon(const QString& title, const QString& text) override
    {
        if (!d.iconShown) return false;
        d.balloons.emplace_back(title, text);
        return true;
    }

private:
    TrayDesktop& d;
};

template <typename F>
bool waitFor(F condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QTest::qWait(10);
    }
    return true;
}

class MainWindowTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedAudio audio;
    ScriptedDialogs dialogs;
    TrayDesktop desktop;
    std::unique_ptr<TForm1> form;
    int minimizes = 0;

    void TearDown() override { form.reset(); }
    // The window with the scripted desktop's tray.
    void construct()
    {
        form = std::make_unique<TForm1>(
            audio, dialogs, dir.path(), dir.path(),
            [this](QWidget* window) { return std::make_unique<DesktopTrayShell>(window, desktop); });
    }
    void start()
    {
        if (!form) construct();
        ASSERT_TRUE(form->FormCreate());
        form->tray().trayIcon().OnMinimize = [this](QObject*) { ++minimizes; };
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    // Minimised as by the window's minimise button; returns once the tray
    // icon has taken note.
    void minimise()
    {
        const int before = minimizes;
        form->showMinimized();
        ASSERT_TRUE(waitFor([&] { return minimizes > before; }));
    }
    void clickIcon(TrayMouseMessage message = TrayMouseMessage::LeftButtonUp)
    {
        ASSERT_NE(desktop.events, nullptr);
        desktop.mouse(message);
        QCoreApplication::processEvents();
    }
};

}  // namespace

TEST_F(MainWindowTest, IconIsThereFromTheWindowsCreationWithItsTitleAsTip)
{
    construct();
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_TRUE(desktop.shown.hasTip);
    EXPECT_EQ(desktop.shown.tip, QStringLiteral("Orvane"));
    EXPECT_FALSE(desktop.shown.icon.isNull());
    start();
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_TRUE(dialogs.boxes.empty());
    form.reset();
    EXPECT_FALSE(desktop.iconShown);
}

TEST_F(MainWindowTest, MinimiseHidesTheWindowAndAClickOnTheIconBringsItBack)
{
    start();
    minimise();
    EXPECT_TRUE(form->isHidden());
    EXPECT_TRUE(desktop.iconShown);

    clickIcon();
    EXPECT_FALSE(form->isHidden());
    EXPECT_FALSE(form->isMinimized());
    // The double click that follows the first button-up changes nothing; a
    // right click has no menu.
    clickIcon(TrayMouseMessage::LeftButtonDoubleClick);
    clickIcon(TrayMouseMessage::RightButtonUp);
    EXPECT_FALSE(form->isHidden());
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(desktop.popups.empty());
    // Restored once settled, and the icon never left.
    EXPECT_TRUE(waitFor([&] { return !form->isHidden() && !form->isMinimized(); }));
    EXPECT_TRUE(desktop.iconShown);

    // A click while the window is up only brings it to the front.
    clickIcon();
    EXPECT_FALSE(form->isHidden());
    EXPECT_FALSE(form->isMinimized());

    // And it goes round again.
    minimise();
    EXPECT_TRUE(form->isHidden());
    clickIcon();
    EXPECT_FALSE(form->isHidden());
    EXPECT_TRUE(dialogs.boxes.empty());
}

// The desktop as Qt sees it offscreen: no notification area at all.
TEST_F(MainWindowTest, WithoutTrayTheProgramRunsAndMinimisingKeepsTheTaskbarEntry)
{
    // The window with the real shell.
    form = std::make_unique<TForm1>(audio, dialogs, dir.path());
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    start();
    EXPECT_TRUE(dialogs.boxes.empty());

    minimise();
    EXPECT_FALSE(form->isHidden());
    EXPECT_TRUE(form->isMinimized());

    form->tray().TrayIcon1Click(nullptr);
    EXPECT_FALSE(form->isHidden());
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(MainWindowTest, TrayAppearingLaterGetsTheIcon)
{
    desktop.tray = false;
    start();
    EXPECT_FALSE(desktop.iconShown);
    minimise();
    EXPECT_FALSE(form->isHidden());

    desktop.setTray(true);
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_EQ(desktop.shown.tip, QStringLiteral("Orvane"));
    clickIcon();
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(dialogs.boxes.empty());
}

// A refusal while the window is set up is shown and the program starts
// anyway; the next minimise tries again.
TEST_F(MainWindowTest, IconRefusedAtStartIsShownAndRetriedAtMinimise)
{
    desktop.refuseAdds = 1;
    start();
    ASSERT_EQ(dialogs.boxTexts(), QStringList{QStringLiteral("Cannot create shell notification icon.")});
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Orvane"));
    EXPECT_FALSE(desktop.iconShown);

    minimise();
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_TRUE(form->isHidden());
    clickIcon();
    EXPECT_FALSE(form->isHidden());
    EXPECT_EQ(dialogs.boxes.size(), 1u);
}

namespace {

class LogViewerTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        start();
        form->serverBroadcast().ServerClientLog.add(QStringLiteral("server 1"));
        form->serverBroadcast().ServerClientLog.add(QStringLiteral("server 2"));
        form->castBroadcast().CastListenerLog.add(QStringLiteral("cast 1"));
    }
    Ui::TForm1& ui() { return form->ui(); }
    void clickBar(int x, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(ui().StBar, button, Qt::NoModifier, QPoint(x, 9));
    }
    bool memoShown() { return !ui().Memo1->isHidden(); }
};

}  // namespace

TEST_F(LogViewerTest, ClicksOnTheFirstTwoPanelsToggleTheirLogs)
{
    const QString server = QStringLiteral("server 1\nserver 2");
    const QString cast = QStringLiteral("cast 1");
    struct Row {
        const char* name;
        std::vector<std::pair<int, Qt::MouseButton>> clicks;
        bool shown;
        QString text;
    };
    const std::vector<Row> rows{
        {"x 155: server log", {{155, Qt::LeftButton}}, true, server},
        {"x 0: server log", {{0, Qt::LeftButton}}, true, server},
        {"x 156: cast log", {{156, Qt::LeftButton}}, true, cast},
        {"x 336: cast log, right button", {{336, Qt::RightButton}}, true, cast},
        {"x 337: nothing", {{337, Qt::LeftButton}}, false, ""},
        {"second click hides", {{20, Qt::LeftButton}, {20, Qt::MiddleButton}}, false, ""},
        {"panel 2 while the server log shows hides it", {{20, Qt::LeftButton}, {200, Qt::LeftButton}}, false, ""},
        {"then panel 2 shows the cast log",
         {{20, Qt::LeftButton}, {200, Qt::LeftButton}, {200, Qt::LeftButton}},
         true,
         cast},
        {"the third panel leaves the viewer alone", {{20, Qt::LeftButton}, {337, Qt::LeftButton}, {600, Qt::LeftButton}},
         true, server},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row from a hidden viewer on a fresh window.
        form.reset();
        SetUp();
        ui().btn_EditClose->show();  // hidden by every click that does something
        for (const auto& [x, button] : row.clicks) clickBar(x, button);

        QPlainTextEdit* memo = ui().Memo1;
        ASSERT_EQ(memoShown(), row.shown);
        EXPECT_EQ(memo->toPlainText(), row.text);
        if (row.shown) {
            EXPECT_EQ(memo->geometry(), QRect(22, 178, 560, 258));
            EXPECT_TRUE(memo->isReadOnly());
            EXPECT_EQ(form->focusWidget(), memo);
            EXPECT_TRUE(memo->textCursor().atEnd());
        } else {
            EXPECT_FALSE(memo->isReadOnly());
        }
        const bool acted = row.clicks.size() > 1 || row.clicks[0].first < 337;
        EXPECT_EQ(ui().btn_EditClose->isHidden(), acted);
    }
}

TEST_F(LogViewerTest, ShowsACopyTakenAtTheClick)
{
    clickBar(10);
    form->serverBroadcast().ServerClientLog.add(QStringLiteral("server 3"));
    EXPECT_EQ(ui().Memo1->toPlainText(), QStringLiteral("server 1\nserver 2"));
    clickBar(10);
    clickBar(10);
    EXPECT_EQ(ui().Memo1->toPlainText(), QStringLiteral("server 1\nserver 2\nserver 3"));
}

TEST_F(LogViewerTest, LongLogIsScrolledToItsEnd)
{
    for (int i = 0; i < 200; ++i) form->castBroadcast().CastListenerLog.add(QStringLiteral("listener line %1").arg(i));
    clickBar(200);
    QPlainTextEdit* memo = ui().Memo1;
    EXPECT_TRUE(memo->textCursor().atEnd());
    EXPECT_GT(memo->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(memo->viewport()->rect().contains(memo->cursorRect()));
}

// The editor's text mode shares Memo1: a click on either log panel closes it,
// and what was typed is taken into the editor list first, as the close
// button does; a click on the third panel leaves it open.
TEST_F(LogViewerTest, ClosesTheEditorsTextModeTakingItsTypedTextBackFirst)
{
    ui().TC1->setCurrentIndex(2);
    ui().LBpl->addItems({QStringLiteral("/music/a.mp3"), QStringLiteral("/music/b.mp3")});
    auto editorLines = [&] {
        QStringList lines;
        for (int i = 0; i < ui().LBpl->count(); ++i) lines << ui().LBpl->item(i)->text();
        return lines;
    };

    form->Edit1->trigger();
    ASSERT_TRUE(memoShown());
    clickBar(400);  // the third panel is no log panel
    EXPECT_TRUE(memoShown());
    EXPECT_FALSE(ui().btn_EditClose->isHidden());
    EXPECT_EQ(editorLines(), QStringList({QStringLiteral("/music/a.mp3"), QStringLiteral("/music/b.mp3")}));

    ui().Memo1->moveCursor(QTextCursor::End);
    QTest::keyClicks(ui().Memo1, QStringLiteral("/music/typed.mp3"));
    clickBar(200);  // the cast log's panel
    EXPECT_FALSE(memoShown());
    EXPECT_TRUE(ui().btn_EditClose->isHidden());
    EXPECT_EQ(editorLines(), QStringList({QStringLiteral("/music/a.mp3"), QStringLiteral("/music/b.mp3"),
                                          QStringLiteral("/music/typed.mp3")}));

    form->Edit1->trigger();
    ASSERT_TRUE(memoShown());
    ui().Memo1->selectAll();
    QTest::keyClicks(ui().Memo1, QStringLiteral("typed over"));
    ASSERT_TRUE(ui().Memo1->toPlainText().startsWith(QStringLiteral("typed over")));

    clickBar(100);  // the server log's panel
    EXPECT_FALSE(memoShown());
    EXPECT_TRUE(ui().Memo1->toPlainText().isEmpty());
    EXPECT_FALSE(ui().Memo1->isReadOnly());
    EXPECT_TRUE(ui().btn_EditClose->isHidden());
    EXPECT_EQ(editorLines(), QStringList({QStringLiteral("typed over")}));

    // The next click shows the server log, read-only.
    clickBar(100);
    EXPECT_TRUE(memoShown());
    EXPECT_EQ(ui().Memo1->toPlainText(), QStringLiteral("server 1\nserver 2"));
    EXPECT_TRUE(ui().Memo1->isReadOnly());
}

// A broadcast that skips an entry it cannot open tells the operator without
// a box: the balloon at the tray icon and the third status bar panel, while
// the broadcast goes on with the next entry.
TEST_F(MainWindowTest, ASkippedEntryIsToldAtTheTrayIcon)
{
    start();
    minimise();
    const QString good = dir.path() + QStringLiteral("/good.mp3");
    const QString gone = dir.path() + QStringLiteral("/gone.mp3");
    audio.streams[good.toStdString()] = 176400;
    form->playList1()->appendEntries({gone, good});
    form->ui().Eport->setText(QStringLiteral("8000"));
    form->ui().Bstart->click();
    form->serverBroadcast().Timer1Timer(nullptr);
    EXPECT_TRUE(form->serverBroadcast().isRunning());
    ASSERT_EQ(desktop.balloons.size(), 1u);
    EXPECT_EQ(desktop.balloons[0].first, QStringLiteral("Orvane: an entry was skipped"));
    EXPECT_EQ(desktop.balloons[0].second,
              QStringLiteral("Server skipped gone.mp3: the file cannot be opened (error 2)"));
    EXPECT_EQ(form->ui().StBar->panelText(2), QStringLiteral("Server skipped gone.mp3"));
    EXPECT_TRUE(dialogs.boxes.empty());
    form->serverBroadcast().StopServerBroadcast();
}
