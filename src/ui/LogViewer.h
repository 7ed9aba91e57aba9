// The status bar's log viewer: a click on the first panel shows the server
// client log, a click on the second the cast listener log, in Memo1 as a
// read-only copy taken at the click; the next click on either panel hides it.
// The same click closes the play list editor's text mode; the editor takes
// the typed text into its list first (it listens to the same click).
#pragma once

#include <QObject>

class QPlainTextEdit;
class QWidget;
class StringList;
class TStatusBar;

class LogViewer : public QObject {
    Q_OBJECT

public:
    // Right edges of the first two panels as the viewer reads them: X below
    // the first selects the server log, below the second the cast log.
    static constexpr int ServerLogEnd = 156;
    static constexpr int CastLogEnd = 337;

    LogViewer(TStatusBar& StBar, QPlainTextEdit& Memo1, QWidget& btn_EditClose, const StringList& ServerClientLog,
              const StringList& CastListenerLog, QObject* parent = nullptr);

    // Any button; only X, from the bar's left edge, matters.
    void StBarMouseUp(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);

private:
    TStatusBar& StBar_;
    QPlainTextEdit& Memo1_;
    QWidget& btn_EditClose_;
    const StringList& ServerClientLog_;
    const StringList& CastListenerLog_;
};
