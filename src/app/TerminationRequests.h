// SIGTERM, SIGINT and SIGHUP (a desktop session ending, Ctrl+C in a terminal)
// become an orderly close of the main window, as if the user had closed it,
// so that the broadcasts are stopped and the settings written.
#pragma once

class QWidget;

void closeWindowOnTerminationSignals(QWidget* window);
