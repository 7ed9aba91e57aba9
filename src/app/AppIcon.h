#pragma once

#include <QIcon>
#include <QImage>

// The program's icon (window, taskbar and tray): a broadcast mast sending
// waves, drawn at the sizes desktops ask for.
QIcon orvaneIcon();

// The icon drawn at size x size pixels (also for the installed PNG icons).
QImage orvaneIconImage(int size);
