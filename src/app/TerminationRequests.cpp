/*
 * Routes SIGTERM, SIGINT and SIGHUP through a socket pair: the handler only writes one byte, and a
 * notifier on the main thread's event loop reads it and runs close there, outside signal context.
 */
#include "TerminationRequests.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>

namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
}

}  // namespace

void closeWindowOnTerminationSignals(QWidget* window, std::function<bool()> close)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [close = std::move(close)] {
        char buf[16];
        // Drains every pending byte; the end is non-blocking, so the loop stops once empty and
        // several signals give one close.
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        // A window that is closed while hidden (minimised to the tray) does
        // not end the event loop by itself.
        if (close()) QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}
