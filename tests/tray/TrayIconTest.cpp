// TTrayIcon against a scripted desktop: the icon's presence over sequences
// of settings, minimise and restore; a desktop without a notification area,
// or one that refuses the icon; the tip; the mouse events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <array>
#include <string>

#include "ScriptedTrayShell.h"
#include "support/ScriptedDialogs.h"
#include "tray/TrayIcon.h"

namespace {

QIcon solidIcon(Qt::GlobalColor color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(color);
    return QIcon(pixmap);
}

class TrayIconTest : public ::testing::Test {
protected:
    TrayDesktop desktop;
    ScriptedDialogs dialogs;
    std::unique_ptr<TTrayIcon> icon;

    void make()
    {
        if (desktop.appIcon.isNull()) desktop.appIcon = solidIcon(Qt::red);
        icon = std::make_unique<TTrayIcon>(nullptr, std::make_unique<ScriptedTrayShell>(desktop), &dialogs);
    }
    // As the main window sets it up.
    void makeMainWindowIcon()
    {
        make();
        icon->setActive(true);
        icon->setSeparateIcon(true);
    }
};

enum class Op { ActiveOn, ActiveOff, SeparateOn, SeparateOff, Minimise, Restore };
constexpr std::array<Op, 6> kOps{Op::ActiveOn, Op::ActiveOff, Op::SeparateOn, Op::SeparateOff, Op::Minimise, Op::Restore};
const char* opName(Op op)
{
    switch (op) {
    case Op::ActiveOn: return "Active:=true";
    case Op::ActiveOff: return "Active:=false";
    case Op::SeparateOn: return "SeparateIcon:=true";
    case Op::SeparateOff: return "SeparateIcon:=false";
    case Op::Minimise: return "minimise";
    case Op::Restore: return "restore";
    }
    return "?";
}

}  // namespace

// Every sequence of four steps: while Active, the icon is there exactly when
// SeparateIcon or minimised; the taskbar entry is gone exactly while the
// program was minimised with the icon active, and never without an icon to
// come back by (turning Active off restores a hidden window); destruction
// takes the icon away.
TEST_F(TrayIconTest, IconFollowsActiveSeparateIconAndMinimisedOverEverySequence)
{
    constexpr int kSteps = 4;
    int total = 1;
    for (int i = 0; i < kSteps; ++i) total *= int(kOps.size());

    for (int code = 0; code < total; ++code) {
        TrayDesktop d;
        d.appIcon = solidIcon(Qt::red);
        auto tray = std::make_unique<TTrayIcon>(nullptr, std::make_unique<ScriptedTrayShell>(d), &dialogs);
        bool active = false, separate = false, minimized = false, hidden = false;
        std::string trace;

        for (int step = 0, c = code; step < kSteps; ++step, c /= int(kOps.size())) {
            const Op op = kOps[c % kOps.size()];
            switch (op) {
            case Op::ActiveOn:
                tray->setActive(true);
                active = true;
                break;
            case Op::ActiveOff:
                tray->setActive(false);
                active = false;
                if (hidden) minimized = hidden = false;
                break;
            case Op::SeparateOn:
                tray->setSeparateIcon(true);
                separate = true;
                break;
            case Op::SeparateOff:
                tray->setSeparateIcon(false);
                separate = false;
                break;
            case Op::Minimise:
                if (d.windowMinimized) continue;
                d.minimize();
                minimized = true;
                hidden = active;
                break;
            case Op::Restore:
                if (!d.windowMinimized) continue;
                d.restore();
                minimized = false;
                hidden = false;
                break;
            }
            trace += std::string(" ") + opName(op);

            const bool wanted = active && (separate || minimized);
            if (d.iconShown != wanted || d.windowVisible == hidden || d.windowMinimized != minimized ||
                (!d.windowVisible && !d.iconShown)) {
                ADD_FAILURE() << "after" << trace << ": icon " << d.iconShown << " (expected " << wanted
                              << "), window visible " << d.windowVisible << " (expected " << !hidden
                              << "), minimised " << d.windowMinimized << " (expected " << minimized << ")";
                return;
            }
        }
        tray.reset();
        if (d.iconShown) {
            ADD_FAILURE() << "icon left behind after" << trace;
            return;
        }
    }
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(TrayIconTest, RefusedAddRaisesAndIsRetriedAtTheNextMinimise)
{
    desktop.refuseAdds = 1;
    make();
    icon->setActive(true);
    try {
        icon->setSeparateIcon(true);
        FAIL() << "a refused icon must raise";
    } catch (const EOutOfResources& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cannot create shell notification icon"));
    }
    EXPECT_FALSE(desktop.iconShown);
    EXPECT_TRUE(icon->SeparateIcon());

    desktop.minimize();
    EXPECT_EQ(desktop.adds, 2);
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_FALSE(desktop.windowVisible);
    EXPECT_TRUE(dialogs.boxes.empty());
}

// A refusal at a minimise reaches the standard error display; the window
// keeps its taskbar entry, since there is no icon to bring it back by, and
// the next minimise tries again.
TEST_F(TrayIconTest, RefusalAtMinimiseIsShownAndKeepsTheTaskbarEntry)
{
    make();
    icon->setActive(true);  // no separate icon: it comes at the minimise
    int minimizes = 0;
    icon->OnMinimize = [&](QObject* sender) {
        EXPECT_EQ(sender, icon.get());
        ++minimizes;
    };
    desktop.refuseAdds = 1;

    desktop.minimize();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("Cannot create shell notification icon."));
    EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Orvane"));
    EXPECT_EQ(dialogs.boxes[0].icon, Dialogs::Icon::Error);
    EXPECT_FALSE(desktop.iconShown);
    EXPECT_TRUE(desktop.windowVisible);
    EXPECT_EQ(minimizes, 1);

    desktop.restore();
    desktop.minimize();
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_FALSE(desktop.windowVisible);
    EXPECT_EQ(minimizes, 2);
    EXPECT_EQ(dialogs.boxes.size(), 1u);
}

// Without a notification area there is no icon and no error; minimising
// keeps the taskbar entry. An area that appears later gets the icon.
TEST_F(TrayIconTest, WithoutTrayRunsWithoutIconUntilOneAppears)
{
    desktop.tray = false;
    EXPECT_NO_THROW(makeMainWindowIcon());
    EXPECT_FALSE(desktop.iconShown);

    desktop.minimize();
    EXPECT_TRUE(desktop.windowVisible);
    EXPECT_TRUE(dialogs.boxes.empty());

    // Appears while minimised: the icon comes, the taskbar entry stays until
    // the next minimise.
    desktop.setTray(true);
    EXPECT_TRUE(desktop.iconShown);
    EXPECT_EQ(desktop.shown.tip, QStringLiteral("Orvane"));
    EXPECT_TRUE(desktop.windowVisible);

    desktop.restore();
    EXPECT_TRUE(desktop.iconShown);
    desktop.minimize();
    EXPECT_FALSE(desktop.windowVisible);
    EXPECT_TRUE(dialogs.boxes.empty());
}

// The area goes away while the program sits in it: with no icon to come
// back by, the window is restored; when an area comes again, so does the
// icon.
TEST_F(TrayIconTest, TrayGoingAwayRestoresAHiddenWindow)
{
    makeMainWindowIcon();
    int restores = 0;
    icon->OnRestore = [&](QObject*) { ++restores; };
    desktop.minimize();
    ASSERT_FALSE(desktop.windowVisible);

    desktop.setTray(false);
    EXPECT_TRUE(desktop.windowVisible);
    EXPECT_FALSE(desktop.windowMinimized);
    EXPECT_EQ(restores, 1);

    desktop.setTray(true);
    EXPECT_TRUE(desktop.iconShown);
    // The next minimise hides the entry again.
    desktop.minimize();
    EXPECT_FALSE(desktop.windowVisible);
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(TrayIconTest, TipIsTheHintOrTheTitleCutTo63Characters)
{
    const QString c62(62, u'a');
    const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    struct Row {
        const char* name;
        QString title;
        std::vector<QString> hints;  // set in this order after the icon is shown
        bool hasTip;
        QString tip;
    };
    const std::vector<Row> rows{
        {"title", "Orvane", {}, true, "Orvane"},
        {"long title", QString(70, u't'), {}, true, QString(63, u't')},
        {"no title", "", {}, false, ""},
        {"hint of 62", "Orvane", {c62}, true, c62},
        {"hint of 63", "Orvane", {c62 + u'b'}, true, c62 + u'b'},
        {"hint of 64", "Orvane", {c62 + u'b' + u'c'}, true, c62 + u'b'},
        {"hint of 100", "Orvane", {QString(100, u'h')}, true, QString(63, u'h')},
        {"character across the cut", "Orvane", {c62 + smiley}, true, c62},
        {"hint emptied: no tip, the title is not taken again", "Orvane", {"x", ""}, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrayDesktop d;
        d.appIcon = solidIcon(Qt::red);
        d.appTitle = row.title;
        TTrayIcon tray(nullptr, std::make_unique<ScriptedTrayShell>(d));
        tray.setActive(true);
        tray.setSeparateIcon(true);
        for (const QString& hint : row.hints) tray.setHint(hint);
        ASSERT_TRUE(d.iconShown);
        EXPECT_EQ(d.shown.hasTip, row.hasTip);
        if (row.hasTip) {
            EXPECT_EQ(d.shown.tip, row.tip);
        }
        if (!row.hints.empty()) {
            EXPECT_EQ(tray.Hint(), row.hints.back());
        }
    }
}

TEST_F(TrayIconTest, ImageIsTheApplicationsUntilChanged)
{
    makeMainWindowIcon();
    EXPECT_EQ(desktop.shown.icon.cacheKey(), desktop.appIcon.cacheKey());
    const QIcon blue = solidIcon(Qt::blue);
    icon->setIcon(blue);
    EXPECT_EQ(desktop.shown.icon.cacheKey(), blue.cacheKey());
    // Kept for the next add too.
    icon->setActive(false);
    icon->setActive(true);
    EXPECT_EQ(desktop.shown.icon.cacheKey(), blue.cacheKey());
}

TEST_F(TrayIconTest, MouseMessagesBecomeEvents)
{
    make();
    std::vector<std::string> fired;
    icon->OnClick = [&](QObject* s) { fired.push_back(s == icon.get() ? "click" : "click from elsewhere"); };
    icon->OnDblClick = [&](QObject*) { fired.push_back("dblclick"); };
    icon->OnRightClick = [&](QObject*, Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
        fired.push_back("right " + std::to_string(b == Qt::RightButton) + std::to_string(m == Qt::NoModifier) + " " +
                        std::to_string(x) + "," + std::to_string(y));
    };
    desktop.cursor = QPoint(1000, 740);

    const std::vector<std::pair<TrayMouseMessage, std::vector<std::string>>> rows{
        {TrayMouseMessage::LeftButtonUp, {"click"}},
        {TrayMouseMessage::LeftButtonDoubleClick, {"dblclick"}},
        {TrayMouseMessage::RightButtonUp, {"right 11 1000,740"}},
        {TrayMouseMessage::Other, {}},
    };
    for (const auto& [message, expected] : rows) {
        fired.clear();
        desktop.mouse(message);
        EXPECT_EQ(fired, expected);
    }
}

// The menu pops up at the cursor when there is one and the program sits in
// the tray or the icon is a separate one.
TEST_F(TrayIconTest, RightClickMenu)
{
    QMenu menu;
    struct Row {
        bool menu, windowVisible, separate, popup;
    };
    const std::vector<Row> rows{
        {false, false, true, false}, {true, false, false, true}, {true, true, true, true},
        {true, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.menu << row.windowVisible << row.separate);
        TrayDesktop d;
        d.appIcon = solidIcon(Qt::red);
        d.cursor = QPoint(5, 6);
        TTrayIcon tray(nullptr, std::make_unique<ScriptedTrayShell>(d));
        tray.setActive(true);
        tray.setSeparateIcon(row.separate);
        if (row.menu) tray.setPopupMenu(&menu);
        d.windowVisible = row.windowVisible;
        d.mouse(TrayMouseMessage::RightButtonUp);
        ASSERT_EQ(d.popups.size(), row.popup ? 1u : 0u);
        if (row.popup) {
            EXPECT_EQ(d.popups[0], std::make_pair(&menu, QPoint(5, 6)));
        }
    }
}

// A balloon goes to the icon in the area; without one nothing is shown and
// the caller learns it (the status bar has told the operator already).
TEST_F(TrayIconTest, BalloonOnlyWithTheIconInTheArea)
{
    desktop.tray = false;
    makeMainWindowIcon();
    EXPECT_FALSE(icon->ShowBalloon(QStringLiteral("T"), QStringLiteral("no area")));
    desktop.setTray(true);
    ASSERT_TRUE(desktop.iconShown);
    EXPECT_TRUE(icon->ShowBalloon(QStringLiteral("T"), QStringLiteral("shown")));
    icon->setActive(false);
    EXPECT_FALSE(icon->ShowBalloon(QStringLiteral("T"), QStringLiteral("inactive")));
    ASSERT_EQ(desktop.balloons.size(), 1u);
    EXPECT_EQ(desktop.balloons[0], std::make_pair(QStringLiteral("T"), QStringLiteral("shown")));
    EXPECT_TRUE(dialogs.boxes.empty());
}
