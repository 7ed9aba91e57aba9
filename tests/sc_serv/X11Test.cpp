// The show button and the tray sweep on a real X server: an Xvfb of the
// test's own (it picks a free display number), the launcher's window on it
// through Qt's xcb platform, and trayer as the system tray.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/wait.h>

#include "ServerFixture.h"
#include "cast_broadcast/LocalShoutcastServer.h"
#include "support/ScriptedDialogs.h"
#include "util/Process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace scserv_test;

namespace {

// Runs once before any test: creates the QCoreApplication, makes this process a subreaper, and
// starts an Xvfb of its own. DISPLAY and QT_QPA_PLATFORM are set here, so only launchers and
// display connections made after this SetUp use that X server.
class XServer : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static because QCoreApplication needs argc and argv to stay valid for as long as it
        // lives; the application is never deleted, so it lasts until the program exits.
        static int argc = 1;
        static char name[] = "sc_serv_x11_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        becomeSubreaper();

        xvfb_.setProgram(QStringLiteral("Xvfb"));
        // With -displayfd 1, Xvfb picks a free display number itself and writes it as one line to
        // descriptor 1, its standard output; -nolisten tcp keeps it to local connections.
        xvfb_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
        xvfb_.start();
        QByteArray number;
        // Output is gathered until a newline arrives. Each wait lasts up to 10 s, and the loop
        // also stops when no output comes in that time, e.g. when Xvfb could not start.
        while (!number.contains('\n') && xvfb_.waitForReadyRead(10000))
            number += xvfb_.readAllStandardOutput();
        // Without a whole line no display number is known, so the run stops here rather than
        // leaving DISPLAY unset.
        if (!number.contains('\n'))
            throw std::runtime_error("Xvfb did not start");
        // This process, and the launchers it starts, use that display.
        qputenv("DISPLAY", ":" + number.trimmed());
        // Qt programs started from here inherit this, so the launcher's window is drawn through
        // xcb on this Xvfb.
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    void TearDown() override
    {
        // SIGTERM, then up to 5 s for Xvfb to exit.
        xvfb_.terminate();
        xvfb_.waitForFinished(5000);
    }

private:
    QProcess xvfb_;
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new XServer);

// XOpenDisplay(nullptr) connects to whatever DISPLAY holds, so a connection can only be made after
// the environment's SetUp. d is null when connecting fails; tests check that before use, and the
// destructor closes only a connection that was opened.
struct DisplayConnection {
    DisplayConnection() : d(XOpenDisplay(nullptr)) {}
    ~DisplayConnection()
    {
        if (d)
            XCloseDisplay(d);
    }
    Display* d;
};

bool viewable(Display* d, Window w)
{
    XWindowAttributes a;
    // True only when the attributes call succeeds and the window is mapped with all its ancestors
    // mapped too; an unmapped window gives false.
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

std::pair<int, int> windowSize(Display* d, Window w)
{
    // Zero-initialised so that a failed XGetWindowAttributes yields {0, 0} instead of whatever was
    // in memory.
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    return {a.width, a.height};
}

// The topmost visible window at the top level (no window manager runs).
Window topmost(Display* d)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the root's children in stacking order, bottom first, so the last viewable
    // child is the topmost. With no children, count stays 0 and the result is 0.
    XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
    Window top = 0;
    for (unsigned int i = 0; i < count; ++i) {  // bottom to top
        if (viewable(d, children[i]))
            top = children[i];
    }
    // The list is allocated by Xlib and must be freed with XFree; it is null when there are no
    // children.
    if (children)
        XFree(children);
    return top;
}

std::pair<int, int> pointer(Display* d)
{
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // Only the position in root coordinates is used; the other outputs are ignored.
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

// Records where the pointer goes while something runs.
std::set<std::pair<int, int>> pointerPositionsDuring(const std::function<void()>& run)
{
    std::set<std::pair<int, int>> seen;
    std::atomic<bool> done{false};
    // The watcher opens its own display connection instead of sharing the caller's. It samples
    // until done is set, then once more after run has returned, so the final position, the pointer
    // put back, is always in the set. The join makes the thread's writes to seen visible before
    // seen is returned.
    std::thread watcher([&] {
        DisplayConnection x;
        while (!done)
            seen.insert(pointer(x.d));
        seen.insert(pointer(x.d));
    });
    run();
    done = true;
    watcher.join();
    return seen;
}

}  // namespace

TEST(ShowButton, BringsTheHiddenWindowUpInNormalSizeAndInFrontEveryTime)
{
    DisplayConnection x;
    ASSERT_NE(x.d, nullptr);
    ProgramFolder folder;
    ScriptedDialogs dialogs;
    LocalShoutcastServer server(folder.path(), dialogs, nullptr);
    ASSERT_TRUE(server.StartShoutcastServer(QStringLiteral("127.0.0.1:%1").arg(folder.port())));
    const qint64 pid = server.ShoutcastProcess();

    WindowHandle window = 0;
    // The window shows up some time after the start returns, so the lookup is polled; window is
    // assigned inside the lambda.
    ASSERT_TRUE(waitFor(5000, [&] { return (window = FindProcessWindow(pid, QStringLiteral("#32770"))) != 0; }));
    const Window w = Window(window);
    EXPECT_FALSE(viewable(x.d, w)) << "the window is hidden at start";
    // The size of the hidden window is taken as the normal size; each show must give this size
    // back, so a maximised or minimised window fails the check.
    const auto normalSize = windowSize(x.d, w);

    // The lookup: class and title must equal, a null one matches any.
    EXPECT_EQ(FindProcessWindow(pid, QStringLiteral("#32770"), QStringLiteral("SHOUTcast Server")), window);
    EXPECT_EQ(FindProcessWindow(pid, QString(), QString()), window);
    EXPECT_EQ(FindProcessWindow(pid, QStringLiteral("#32771")), 0u);
    EXPECT_EQ(FindProcessWindow(pid, QStringLiteral("#32770"), QStringLiteral("SHOUTcast")), 0u);
    // This test process has no such window, so a match depends on the process id and not on the
    // class alone.
    EXPECT_EQ(FindProcessWindow(::getpid(), QStringLiteral("#32770")), 0u);

    server.b_SHOUTcastSHOWClick();
    EXPECT_TRUE(dialogs.boxes.empty());
    // No window manager runs here, so topmost() reads the stacking order directly.
    EXPECT_TRUE(waitFor(3000, [&] { return viewable(x.d, w) && topmost(x.d) == w; }));
    EXPECT_EQ(windowSize(x.d, w), normalSize);

    // Covered by another window, then the button again: in front again.
    const Window cover = XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 0, 0, 1024, 768, 0, 0, 0);
    XMapRaised(x.d, cover);
    XSync(x.d, False);
    ASSERT_TRUE(waitFor(2000, [&] { return topmost(x.d) == cover; })) << "top " << std::hex << topmost(x.d) << " w " << w << " cover " << cover;
    server.b_SHOUTcastSHOWClick();
    EXPECT_TRUE(waitFor(3000, [&] { return viewable(x.d, w) && topmost(x.d) == w; }));
    EXPECT_EQ(windowSize(x.d, w), normalSize);
    EXPECT_TRUE(dialogs.boxes.empty());

    ASSERT_TRUE(server.StopShoutcastServer());
    // The launcher can be collected only because becomeSubreaper ran in SetUp; exit status 0 means
    // it ended cleanly.
    const auto status = collect(pid_t(pid), 3000);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    XDestroyWindow(x.d, cover);
    XSync(x.d, False);

    // Ended: nothing to show.
    server.b_SHOUTcastSHOWClick();
    // Once the server has stopped, a click must give exactly one box.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("SHOUTcast Server NOT Started."));
}

TEST(TraySweep, RunsAlongEveryIconRowOfTheTrayAndPutsThePointerBack)
{
    DisplayConnection x;
    ASSERT_NE(x.d, nullptr);
    const std::pair<int, int> start{500, 400};
    // The pointer starts at a known spot outside the tray, so any sample other than start belongs
    // to the sweep.
    XWarpPointer(x.d, 0, DefaultRootWindow(x.d), 0, 0, 0, 0, start.first, start.second);
    XSync(x.d, False);

    // No tray: the pointer does not move.
    EXPECT_EQ(pointerPositionsDuring(RefreshTrayArea), (std::set<std::pair<int, int>>{start}));

    // trayer at the top left, 160 x 32: two rows of ten 16-pixel icons.
    QProcess trayer;
    trayer.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("left"),
                  QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
                  QStringLiteral("160"), QStringLiteral("--heighttype"), QStringLiteral("pixel"),
                  QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--expand"), QStringLiteral("false"),
                  QStringLiteral("--SetDockType"), QStringLiteral("false"), QStringLiteral("--SetPartialStrut"),
                  QStringLiteral("false")});
    ASSERT_TRUE(trayer.waitForStarted(5000));
    // The tray selection for screen 0. Both its owner and a viewable top-level window are awaited,
    // so the sweep runs only once trayer is up.
    const Atom selection = XInternAtom(x.d, "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_TRUE(waitFor(5000, [&] { return XGetSelectionOwner(x.d, selection) != 0 && topmost(x.d) != 0; }));

    const auto seen = pointerPositionsDuring(RefreshTrayArea);
    std::set<int> rows;
    std::set<int> columns;
    for (const auto& [px, py] : seen) {
        // The start position is sampled before and after the sweep, so it is left out of the rows
        // and columns.
        if (std::pair{px, py} == start)
            continue;
        rows.insert(py);
        columns.insert(px);
    }
    // Along the middle of each row, from the left edge to the right edge in
    // half-icon steps.
    EXPECT_EQ(rows, (std::set<int>{8, 24}));
    ASSERT_FALSE(columns.empty());
    // The sweep must reach both edges of the 160-pixel tray, 0 and 160, and every column must fall
    // on a multiple of 8, which is half a 16-pixel icon.
    EXPECT_EQ(*columns.begin(), 0);
    EXPECT_EQ(*columns.rbegin(), 160);
    for (int c : columns)
        EXPECT_EQ(c % 8, 0) << c;
    // Steps of 8 from 0 to 160 give 21 columns. The watcher samples on its own schedule and can
    // miss some of them, so at least 15 are required.
    EXPECT_GE(columns.size(), 15u) << "the watcher missed most of the sweep";
    EXPECT_EQ(pointer(x.d), start);

    trayer.terminate();
    trayer.waitForFinished(5000);
}

TEST(TraySweep, RoundsTheRowCountToTheNearestHalvesToEven)
{
    // A tray of our own: a window that owns the tray selection.
    DisplayConnection x;
    ASSERT_NE(x.d, nullptr);
    const std::pair<int, int> start{500, 400};
    const Atom selection = XInternAtom(x.d, "_NET_SYSTEM_TRAY_S0", False);
    const struct {
        int height;
        std::set<int> rows;  // the middles of the rows swept
    } cases[] = {
        {4, {}},        // 0.25 rows: none, the pointer stays
        {8, {}},        // 0.5: to even, 0
        {24, {108, 124}},  // 1.5: to even, 2
        {40, {108, 124}},  // 2.5: to even, 2
        {56, {108, 124, 140, 156}},  // 3.5: 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        // The window is at y = 100 and 160 wide, so row middles are 100 + 8 = 108, 124, 140, 156.
        // For example, height 56 gives 3.5 rows, rounded to even gives 4, and so the middles are
        // 108 to 156.
        const Window tray = XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 300, 100, 160, unsigned(c.height), 0, 0, 0);
        XMapRaised(x.d, tray);
        // The test's window takes the tray selection as a tray program would; no trayer runs in
        // this test.
        XSetSelectionOwner(x.d, selection, tray, CurrentTime);
        XWarpPointer(x.d, 0, DefaultRootWindow(x.d), 0, 0, 0, 0, start.first, start.second);
        XSync(x.d, False);
        ASSERT_TRUE(waitFor(2000, [&] { return viewable(x.d, tray); }));

        std::set<int> rows;
        for (const auto& [px, py] : pointerPositionsDuring(RefreshTrayArea)) {
            if (std::pair{px, py} != start)
                rows.insert(py);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(pointer(x.d), start);
        // Destroying the window also ends its ownership of the selection, so each case starts with
        // only its own window as the tray.
        XDestroyWindow(x.d, tray);
        XSync(x.d, False);
    }
}
