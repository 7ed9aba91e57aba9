#include "util/Process.h"

#include <QByteArray>
#include <QFile>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status ...) clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// The display's resource id mask (which bits of an id belong to the client
// that made it) is only in the extension writers' header.
#include <X11/Xlibint.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Letters A to Z only; the platform's notion of case goes no further.
QByteArray lowerAZ(QByteArray text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

bool parsePid(const char* name, long& pid)
{
    if (*name < '1' || *name > '9')
        return false;
    char* end = nullptr;
    pid = std::strtol(name, &end, 10);
    return end && *end == '\0' && pid > 0;
}

// The /proc/<pid>/stat fields after the command name, which may itself hold
// blanks and parentheses: everything after its last ')'.
bool statFields(qint64 pid, std::vector<std::string>& fields)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    fields.clear();
    for (const QByteArray& f : stat.mid(close + 1).simplified().split(' '))
        fields.emplace_back(f.constData(), size_t(f.size()));
    return !fields.empty();
}

// Gone, or a zombie that nobody has collected yet: either way it has ended.
bool processEnded(qint64 pid)
{
    std::vector<std::string> fields;
    if (!statFields(pid, fields))
        return true;
    return fields[0] == "Z" || fields[0] == "X";
}

bool waitUntil(int ms, const auto& condition)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool pollReadable(int fd, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(std::max<long long>(left, 0)));
        if (n > 0)
            return true;
        if (n == 0 || (n < 0 && errno != EINTR))
            return false;
    }
}

// Without pidfds (kernels before 5.3): plain kill() and watching /proc.
bool killByPid(qint64 pid, int graceMs)
{
    if (::kill(pid_t(pid), SIGTERM) != 0)
        return errno == ESRCH;
    if (waitUntil(graceMs, [pid] { return processEnded(pid); }))
        return true;
    ::kill(pid_t(pid), SIGKILL);
    return waitUntil(1000, [pid] { return processEnded(pid); });
}

// ------------------------------------------------------------------ X11

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    return DisplayPtr(XOpenDisplay(nullptr));
}

// Windows come and go while we look at them; a BadWindow from one that has
// just gone must not end the program (Xlib's default handler exits).
class IgnoreXErrors {
public:
    IgnoreXErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoreXErrors() { XSetErrorHandler(previous_); }
    IgnoreXErrors(const IgnoreXErrors&) = delete;
    IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

private:
    XErrorHandler previous_;
};

struct XFreeDeleter {
    void operator()(void* p) const
    {
        if (p)
            XFree(p);
    }
};

bool hasProperty(Display* d, Window w, Atom property)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data)
        != Success)
        return false;
    std::unique_ptr<unsigned char, XFreeDeleter> guard(data);
    return type != 0;
}

bool cardinal(Display* d, Window w, Atom property, Atom wantedType, unsigned long& value)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1, False, wantedType, &type, &format, &count, &after, &data)
        != Success)
        return false;
    std::unique_ptr<unsigned char, XFreeDeleter> guard(data);
    if (type != wantedType || format != 32 || count < 1 || !data)
        return false;
    value = reinterpret_cast<unsigned long*>(data)[0];  // format 32 comes as longs
    return true;
}

bool bytesProperty(Display* d, Window w, Atom property, Atom wantedType, QByteArray& value)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, wantedType, &type, &format, &count, &after, &data)
        != Success)
        return false;
    std::unique_ptr<unsigned char, XFreeDeleter> guard(data);
    if (type != wantedType || format != 8 || !data)
        return false;
    value = QByteArray(reinterpret_cast<const char*>(data), qsizetype(count));
    return true;
}

QString windowTitle(Display* d, Window w)
{
    QByteArray raw;
    if (bytesProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), raw))
        return QString::fromUtf8(raw);
    if (bytesProperty(d, w, XA_WM_NAME, XA_STRING, raw))
        return QString::fromLatin1(raw);
    if (bytesProperty(d, w, XA_WM_NAME, XInternAtom(d, "UTF8_STRING", False), raw))
        return QString::fromUtf8(raw);
    return QString();
}

std::vector<Window> childrenTopFirst(Display* d, Window w)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (!XQueryTree(d, w, &root, &parent, &children, &count))
        return out;
    std::unique_ptr<Window, XFreeDeleter> guard(children);
    // XQueryTree lists bottom to top.
    for (unsigned int i = count; i-- > 0;)
        out.push_back(children[i]);
    return out;
}

// A window manager's frame holds the client window somewhere below it; the
// client is the one with WM_STATE.
Window clientBelow(Display* d, Window frame, Atom wmState, int depth)
{
    if (depth > 4)
        return 0;
    for (Window child : childrenTopFirst(d, frame)) {
        if (hasProperty(d, child, wmState))
            return child;
        if (Window found = clientBelow(d, child, wmState, depth + 1))
            return found;
    }
    return 0;
}

// The application windows at the top level, topmost first: children of the
// root that carry client properties themselves (unmanaged or withdrawn
// windows), and clients found inside window manager frames.
std::vector<Window> topLevelClients(Display* d)
{
    const Atom wmState = XInternAtom(d, "WM_STATE", False);
    const Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    std::vector<Window> out;
    for (Window w : childrenTopFirst(d, DefaultRootWindow(d))) {
        if (hasProperty(d, w, wmState) || hasProperty(d, w, netWmPid) || hasProperty(d, w, XA_WM_CLASS))
            out.push_back(w);
        else if (Window client = clientBelow(d, w, wmState, 0))
            out.push_back(client);
    }
    return out;
}

struct Area {
    Window window = 0;
    int left = 0, top = 0, width = 0, height = 0;
};

bool viewableArea(Display* d, Window w, Area& area)
{
    XWindowAttributes attributes;
    Window child = 0;
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable)
        return false;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &area.left, &area.top, &child))
        return false;
    area.window = w;
    area.width = attributes.width;
    area.height = attributes.height;
    return true;
}

// The area of the system tray whose manager owns the selection. Many trays
// (GTK's among them) own it with a hidden helper window and show the icons
// in another window of theirs; then the tray is the largest visible top-level
// window that the same X client made (same resource id base).
bool trayArea(Display* d, Window owner, Area& area)
{
    if (viewableArea(d, owner, area))
        return true;
    const XID mask = d->resource_mask;
    const XID client = owner & ~mask;
    bool found = false;
    for (Window w : childrenTopFirst(d, DefaultRootWindow(d))) {
        Area candidate;
        if ((w & ~mask) != client || !viewableArea(d, w, candidate))
            continue;
        if (!found || candidate.width * candidate.height > area.width * area.height) {
            area = candidate;
            found = true;
        }
    }
    return found;
}

// Has the window and the windows in it (the icons) drawn anew.
void repaint(Display* d, Window w, int depth)
{
    XClearArea(d, w, 0, 0, 0, 0, True);
    if (depth < 3) {
        for (Window child : childrenTopFirst(d, w))
            repaint(d, child, depth + 1);
    }
}

bool windowManagerRunning(Display* d)
{
    unsigned long check = 0;
    const Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    if (!cardinal(d, DefaultRootWindow(d), supporting, XA_WINDOW, check) || check == 0)
        return false;
    XWindowAttributes attributes;
    return XGetWindowAttributes(d, Window(check), &attributes) != 0;
}

}  // namespace

qint64 FindProcessByPath(const QString& path)
{
    const QByteArray wanted = lowerAZ(QFile::encodeName(path));
    if (wanted.isEmpty())
        return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    const long own = long(::getpid());
    qint64 found = 0;
    char target[PATH_MAX + 1];
    while (dirent* entry = ::readdir(proc)) {
        long pid = 0;
        if (!parsePid(entry->d_name, pid) || pid == own)
            continue;
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;  // not ours to read, a kernel thread, or already gone
        if (lowerAZ(QByteArray(target, qsizetype(n))) == wanted)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

quint64 ProcessStartTime(qint64 processId)
{
    std::vector<std::string> fields;
    // Field 22 overall; the fields after the name start at field 3.
    if (processId <= 0 || !statFields(processId, fields) || fields.size() < 20)
        return 0;
    return std::strtoull(fields[19].c_str(), nullptr, 10);
}

bool KillProcess(qint64 processId, int graceMs)
{
    if (processId <= 0)
        return false;
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(processId), 0));
    if (fd < 0) {
        if (errno == ESRCH)
            return true;
        return killByPid(processId, graceMs);
    }
    // Signalling through the pidfd can never hit a later process that got
    // the same id.
    const auto signal = [fd](int sig) {
        return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 || errno == ESRCH;
    };
    bool ended = false;
    if (signal(SIGTERM)) {
        // The pidfd turns readable when the process has exited.
        ended = pollReadable(fd, graceMs);
        if (!ended && signal(SIGKILL))
            ended = pollReadable(fd, 1000);
    }
    ::close(fd);
    return ended;
}

int OpenProcessHandle(qint64 processId)
{
    if (processId <= 0)
        return -1;
    return int(::syscall(SYS_pidfd_open, pid_t(processId), 0));
}

bool SignalProcessHandle(int handle, int sig)
{
    return ::syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0) == 0 || errno == ESRCH;
}

WindowHandle FindProcessWindow(qint64 processId, const QString& className, const QString& title)
{
    if (processId <= 0)
        return 0;
    DisplayPtr display = openDisplay();
    if (!display)
        return 0;
    Display* d = display.get();
    IgnoreXErrors ignore;
    const Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    const Window root = DefaultRootWindow(d);
    for (Window w : topLevelClients(d)) {
        unsigned long pid = 0;
        if (!cardinal(d, w, netWmPid, XA_CARDINAL, pid) || qint64(pid) != processId)
            continue;
        Window owner = 0;
        if (XGetTransientForHint(d, w, &owner) && owner != 0 && owner != root && owner != w)
            continue;
        if (!className.isNull()) {
            XClassHint hint{nullptr, nullptr};
            if (!XGetClassHint(d, w, &hint))
                continue;
            const QByteArray windowClass = hint.res_class ? QByteArray(hint.res_class) : QByteArray();
            XFree(hint.res_name);
            XFree(hint.res_class);
            if (windowClass != className.toUtf8())
                continue;
        }
        if (!title.isNull() && windowTitle(d, w) != title)
            continue;
        return WindowHandle(w);
    }
    return 0;
}

bool BringWindowToFront(WindowHandle window, int waitMs)
{
    if (window == 0)
        return false;
    DisplayPtr display = openDisplay();
    if (!display)
        return false;
    Display* d = display.get();
    IgnoreXErrors ignore;
    const Window w = Window(window);
    bool gone = false;
    const bool viewable = waitUntil(waitMs, [&] {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, w, &attributes)) {
            gone = true;
            return true;
        }
        return attributes.map_state == IsViewable;
    });
    if (!viewable || gone)
        return false;

    XRaiseWindow(d, w);
    if (windowManagerRunning(d)) {
        // Source 2: asked for by the user through another program, which
        // window managers honour over their focus-stealing prevention.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    XSync(d, False);
    return true;
}

void RefreshTrayArea()
{
    DisplayPtr display = openDisplay();
    if (!display)
        return;
    Display* d = display.get();
    IgnoreXErrors ignore;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
    const Window tray = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
    if (tray == 0)
        return;
    const Window root = DefaultRootWindow(d);
    Area area;
    if (!trayArea(d, tray, area))
        return;
    const int left = area.left;
    const int top = area.top;

    const int cx = kTraySmallIconSize;
    const int cy = kTraySmallIconSize;
    Window pointerRoot = 0, pointerChild = 0;
    int pointerX = 0, pointerY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    XQueryPointer(d, root, &pointerRoot, &pointerChild, &pointerX, &pointerY, &winX, &winY, &mask);

    // Rows rounded to the nearest whole number, halves to even (the default
    // rounding mode); whole columns only.
    const int rows = int(std::nearbyint(double(area.height) / cy));
    const int columns = area.width / cx;
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k <= 2 * columns; ++k) {
            XWarpPointer(d, 0, root, 0, 0, 0, 0, left + (k * cx) / 2, top + cy / 2 + r * cy);
            XFlush(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    XWarpPointer(d, 0, root, 0, 0, 0, 0, pointerX, pointerY);
    repaint(d, area.window, 0);
    XSync(d, False);
}
