// sc_serv: Orvane's local SHOUTcast server. It runs Debian's Icecast 2 with the
// configuration in its folder (icecast.xml, written with Orvane's defaults
// when missing) until it is ended, and keeps a small status window, hidden at
// start, that Orvane's show button brings up.
//
//   sc_serv [--folder DIR] [--port PORT] [--owner PID]
//
// The folder of the configuration and the logs is DIR (made when missing);
// without the option it is the launcher's own folder in a portable program
// folder, else the user's data folder ~/.local/share/Orvane/SHOUTcast (an
// installed launcher's folder is not the user's to write to).
// --port runs the server on PORT (SHOUTcast sources on PORT + 1) instead of
// the configuration's port: the cast hands over the port of its address.
// --owner ties the server's life to process PID (the Orvane that started
// it): when that process ends, however it ends, the server ends too.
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

#include <optional>

#include "Launcher.h"
#include "util/LocalServer.h"
#include "util/ProgramHome.h"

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

QString executableFolder()
{
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return QString();
    return QFileInfo(QFile::decodeName(QByteArray(path, n))).absolutePath();
}

struct Options {
    QString folder;  // null without --folder
    int port = 0;    // 0: the configuration's
    pid_t owner = 0; // 0: started by hand
};

// The value of option name at argv[*i] ("--name VALUE" or "--name=VALUE"),
// moving *i past it; null when argv[*i] is another argument, empty when the
// value is missing.
std::optional<QByteArray> optionValue(int argc, char** argv, int* i, const char* name)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(argv[*i], name, n) != 0)
        return std::nullopt;
    if (argv[*i][n] == '=')
        return QByteArray(argv[*i] + n + 1);
    if (argv[*i][n] != '\0')
        return std::nullopt;
    if (*i + 1 >= argc)
        return QByteArray();
    return QByteArray(argv[++*i]);
}

// False when the arguments are not understood. Qt's own options (-display,
// -platform and the like) are left to Qt.
bool parseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        if (const auto v = optionValue(argc, argv, &i, "--folder")) {
            if (v->isEmpty())
                return false;
            o->folder = QFile::decodeName(*v);
        } else if (const auto v = optionValue(argc, argv, &i, "--port")) {
            bool ok = false;
            o->port = v->toInt(&ok);
            // The SHOUTcast source takes the port after it.
            if (!ok || o->port < 1 || o->port > 65534)
                return false;
        } else if (const auto v = optionValue(argc, argv, &i, "--owner")) {
            bool ok = false;
            o->owner = pid_t(v->toInt(&ok));
            if (!ok || o->owner < 1)
                return false;
        } else if (std::strncmp(argv[i], "--", 2) == 0) {
            return false;
        }
    }
    return true;
}

QString serverFolder(const QString& option)
{
    if (!option.isEmpty())
        return QFileInfo(option).absoluteFilePath();
    const QString own = executableFolder();
    if (own.isEmpty())
        return QString();
    const QString programFolder = QFileInfo(own).absolutePath();
    if (isPortableProgramFolder(programFolder) && ::access(QFile::encodeName(own).constData(), W_OK | X_OK) == 0)
        return own;
    const QString data = orvaneDataFolder();
    return data.isEmpty() ? QString() : data + QStringLiteral("/SHOUTcast");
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

    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: sc_serv [--folder DIR] [--port PORT] [--owner PID]\n");
        return 2;
    }
    scserv::Prepared prepared;
    prepared.port = options.port;
    prepared.owner = options.owner;
    // The owner's start time, read now: a later process with its id is not
    // the owner.
    prepared.ownerStart = localserver::processStartTime(options.owner);
    if (options.owner > 0 && prepared.ownerStart == 0) {
        std::fprintf(stderr, "sc_serv: the owner process %d has ended already\n", int(options.owner));
        return 1;
    }
    prepared.folder = serverFolder(options.folder);
    if (prepared.folder.isEmpty()) {
        std::fprintf(stderr, "sc_serv: no folder for its configuration and logs\n");
        return 1;
    }
    if (!makePrivateFolder(prepared.folder) || ::chdir(QFile::encodeName(prepared.folder).constData()) != 0) {
        std::fprintf(stderr, "sc_serv: cannot change to the folder %s: %s\n",
                     QFile::encodeName(prepared.folder).constData(), std::strerror(errno));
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
