#pragma once

#include <QIcon>

// The program's icon (window, taskbar and tray): a broadcast mast sending
// waves, drawn at the sizes desktops ask for.
QIcon orvaneIcon();
