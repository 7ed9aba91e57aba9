/*
 * Turns status bar clicks into a toggle of Memo1. The click's X picks a log by panel edge. Memo1
 * is then either filled with that log and shown read-only, or cleared and hidden.
 */
#include "ui/LogViewer.h"

#include <QPlainTextEdit>

#include "ui/StatusBar.h"
#include "ui/StringList.h"

LogViewer::LogViewer(TStatusBar& StBar, QPlainTextEdit& Memo1, QWidget& btn_EditClose,
                     const StringList& ServerClientLog, const StringList& CastListenerLog, QObject* parent)
    : QObject(parent),
      StBar_(StBar),
      Memo1_(Memo1),
      btn_EditClose_(btn_EditClose),
      ServerClientLog_(ServerClientLog),
      CastListenerLog_(CastListenerLog)
{
    connect(&StBar_, &TStatusBar::mouseUp, this,
            [this](Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y) {
                StBarMouseUp(&StBar_, button, modifiers, x, y);
            });
}

void LogViewer::StBarMouseUp(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int X, int)
{
    const StringList* log = nullptr;
    // An X of 100 picks the server log and 200 the cast log. An X of 400 is past both edges and
    // returns before anything changes, the edit button included.
    if (X < ServerLogEnd)
        log = &ServerClientLog_;
    else if (X < CastLogEnd)
        log = &CastListenerLog_;
    else
        return;

    // isHidden: the memo's own flag, whether or not the window is on screen.
    if (!Memo1_.isHidden()) {
        Memo1_.clear();
        Memo1_.hide();
        Memo1_.lower();
        Memo1_.setReadOnly(false);
    } else {
        Memo1_.setGeometry(22, 178, 560, 258);
        Memo1_.show();
        Memo1_.raise();
        Memo1_.setPlainText(log->lines().join(u'\n'));
        Memo1_.setReadOnly(true);
        Memo1_.setFocus();
        Memo1_.moveCursor(QTextCursor::End);
        Memo1_.ensureCursorVisible();
    }
    // Runs on both branches, so every click inside the first two panels also hides the edit-close
    // button.
    btn_EditClose_.hide();
    btn_EditClose_.lower();
}
