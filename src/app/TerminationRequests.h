// SIGTERM, SIGINT and SIGHUP (a desktop session ending, a service manager
// stopping an unattended station, Ctrl+C in a terminal) become an orderly
// close of the main window, so that the broadcasts are stopped and the
// settings written. Nobody may be there to answer a question: close() is the
// window's close without its confirmation; it returns whether the window
// closed.
#pragma once

#include <functional>

class QWidget;

void closeWindowOnTerminationSignals(QWidget* window, std::function<bool()> close);
