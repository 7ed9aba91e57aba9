// sc_serv: Orvane's local SHOUTcast server. Started without arguments, it runs
// Debian's Icecast 2 with the configuration beside it (icecast.xml, written
// with Orvane's defaults when missing) until it is ended, and keeps a small
// status window, hidden at start, that Orvane's show button brings up.
#include <QApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Launcher.h"

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int sig)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        ::sigaction(sig, &action, nullptr);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// The program that started us may have left descriptors open (sockets of its
// own server among them); neither we nor Icecast may keep them.
void closeInheritedDescriptors()
{
    if (::syscall(SYS_close_range, 3, ~0U, 0) == 0)
        return;
    for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
}

QString ownFolder()
{
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return QString();
    return QFileInfo(QFile::decodeName(QByteArray(path, n))).absolutePath();
}

// The status window must be an X11 window for Orvane to find it, also in a
// Wayland session (through XWayland); with no display at all it runs unseen.
void choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace

int main(int argc, char** argv)
{
    closeInheritedDescriptors();
    if (!installSignals()) {
        std::fprintf(stderr, "sc_serv: cannot make a pipe: %s\n", std::strerror(errno));
        return 1;
    }

    scserv::Prepared prepared;
    prepared.folder = ownFolder();
    if (prepared.folder.isEmpty() || ::chdir(QFile::encodeName(prepared.folder).constData()) != 0) {
        std::fprintf(stderr, "sc_serv: cannot change to its own folder: %s\n", std::strerror(errno));
        return 1;
    }
    // Icecast first: it runs while the window system connection is made.
    scserv::prepare(prepared);

    choosePlatform();
    // The window's class name (WM_CLASS) is the dialog class Orvane looks for.
    QApplication::setApplicationName(QStringLiteral("#32770"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    scserv::Launcher launcher(prepared, signalPipe[0]);
    return app.exec();
}
