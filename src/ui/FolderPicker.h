// The folder picker: lets the user choose a folder, starting at a given one.
#pragma once

#include <QString>

class Dialogs;
class QWidget;

// Shows the folder chooser with title, starting at folder. True when the user
// confirmed a folder: folder then holds its full path, without a trailing "/"
// except for the root. False on cancel: folder is then unchanged, except that
// a starting folder that did not exist has been emptied (the chooser then
// starts without a pre-selection). Callers pass a copy of their remembered
// folder and store it only on true.
bool BrowseForFolder(Dialogs& dialogs, QWidget* owner, const QString& title, QString& folder);
