// Process and window helpers used to run the local SHOUTcast server: finding a
// process by its executable, ending it, finding its top-level window on X11,
// bringing a window to the front, and the pointer sweep over the system tray.
//
// All of them are plain blocking functions for the main thread. The X11 ones
// open their own connection to $DISPLAY and do nothing (0, false) without one.
#pragma once

#include <QString>
#include <QtGlobal>

// An X11 window id; 0 means none.
using WindowHandle = quint64;

// The id of a running process, other than this program, whose executable
// (/proc/<pid>/exe) is the file at path. Letters A to Z are compared without
// regard to case, every other byte exactly; no other normalisation is made, so
// a symbolic link or another spelling of the same file does not match. A
// process whose executable cannot be read does not match. When several
// processes match, the last one met wins. 0 when none is found, or when the
// processes cannot be enumerated at all.
qint64 FindProcessByPath(const QString& path);

// When the process began, in clock ticks since boot (field 22 of
// /proc/<pid>/stat); 0 when there is no such process. Together with the id it
// tells one process from a later one that got the same id.
quint64 ProcessStartTime(qint64 processId);

// The first top-level window of processId (its _NET_WM_PID), from the top of
// the stacking order down, whose WM_CLASS class name and title equal the given
// ones exactly; a null className or title matches any. Windows owned by
// another window (WM_TRANSIENT_FOR) are skipped. Withdrawn (hidden) windows
// are found too. 0 when there is none or no X11 display.
WindowHandle FindProcessWindow(qint64 processId, const QString& className = QString(),
                               const QString& title = QString());

// Ends the process: SIGTERM first, SIGKILL when it is still there after
// graceMs. True when the process has ended (also when it was already gone);
// false when it may not be signalled or outlives SIGKILL.
bool KillProcess(qint64 processId, int graceMs = 2000);

// A handle that stays with one process (a pidfd): it turns readable when the
// process has ended, and a signal sent through it never reaches a later
// process that got the same id. -1 when there is no such process or the
// kernel has no pidfds. Closed with close().
int OpenProcessHandle(qint64 processId);
// Sends sig through the handle; true also when the process has ended already.
bool SignalProcessHandle(int handle, int sig);

// Puts a window in front and gives it the focus: waits up to waitMs for it to
// be mapped (the owner may be about to show it), raises it, and activates it
// through the window manager (_NET_ACTIVE_WINDOW) when one runs. False when
// the window did not become visible or there is no display.
bool BringWindowToFront(WindowHandle window, int waitMs = 1000);

// Sweeps the pointer along the middle of every icon row of the X11 system
// tray (the owner of the _NET_SYSTEM_TRAY_S<screen> selection) in half-icon
// steps, 2 ms apart, puts the pointer back where it was and has the tray
// repaint itself. Nothing without X11 or without a tray.
void RefreshTrayArea();

// The small icon size that the sweep steps by, in pixels.
constexpr int kTraySmallIconSize = 16;
