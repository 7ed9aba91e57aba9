// The "Play List Editor" tab: builds a list by scanning a folder tree, opens
// m3u files and copies of the broadcasters' play lists, edits the lines as
// text, deletes lines and saves the list as an m3u file. It never changes a
// broadcaster's play list.
//
// What the editor shows is its own marker (shows()), with the matching text
// in the status bar's third panel.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class Dialogs;
class QAction;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class TStatusBar;
class TTrackListBox;

class PlayListEditor : public QObject {
    Q_OBJECT
public:
    // Editor source markers.
    static constexpr int ShowsNothing = 20;
    static constexpr int ShowsPlayList1 = 21;
    static constexpr int ShowsPlayList2 = 22;
    static constexpr int ShowsM3uFile = 23;
    static constexpr int ShowsFolderScan = 24;

    // The audio files "Create" lists, by extension (lower case).
    static const QStringList AudioExtensions;
    // Longest line the text editor gives back.
    static constexpr int MaxLineLength = 4096;

    // Connects the tab's buttons, the pop-up menu's items and the text
    // editor's close button; the handlers run through the standard error
    // display.
    // What the editor works with; all of it outlives the object.
    struct Parts {
        QWidget& window;  // owner of the boxes, closed after a search that a close interrupted
        Dialogs& dialogs;
        QListWidget* LBpl;
        QLabel* Label1;
        QPlainTextEdit* Memo1;
        QPushButton* btn_EditClose;
        QPushButton* btn_PlayList;
        QPushButton* btn_SavePlayList;
        QPushButton* btn_OpenPlayList;
        QPushButton* btn_OpenPL1;
        QPushButton* btn_OpenPL2;
        QAction* Edit1;
        QAction* Delete1;
        TStatusBar* StBar;
        TTrackListBox* playList1;
        TTrackListBox* playList2;
        QString& rememberedScanFolder;    // the folder "Create" starts from, kept for the settings
        const QString& openDialogFilter;  // built at start-up
        QString programFolder;            // without a trailing "/"
    };
    explicit PlayListEditor(Parts parts);

    void btn_PlayListClick();      // "Create"
    void btn_SavePlayListClick();  // "Save to m3u"
    void btn_OpenPlayListClick();  // "Open m3u"
    void btn_OpenPL1Click();       // "Open PL 1"
    void btn_OpenPL2Click();       // "Open PL 2"
    void Edit1Click();             // pop-up "Edit"
    void btn_EditCloseClick();     // the text editor's close button
    void Delete1Click();           // pop-up "Delete"

    // What the editor shows: one of the markers above.
    int shows() const { return shows_; }

    // For the playback loops: when the editor shows the list named by marker
    // (ShowsPlayList1 or ShowsPlayList2), selects line index of the editor
    // list, as the broadcaster has just highlighted it in its own list.
    void SelectEditorLine(int marker, int index);

    // The editor list's lines, top to bottom, file names byte-exact.
    QStringList lines() const;

    // The text mode is open (Edit, not yet closed).
    bool textModeOpen() const;
    // Replaces the editor list's lines with the text mode's lines, as the
    // close button does, leaving the text mode open.
    void takeTextBack();

    // "Create" is searching: the window answers, but takes no input but
    // Escape (which ends the search) and a close (which ends the search,
    // keeps what was found and then closes the window).
    bool searching() const { return searching_; }

private:
    // The audio files below folder, searched on a worker thread while the
    // window goes on; see searching().
    QStringList searchAudioFiles(const QString& folder);
    void setLines(const QStringList& lines);
    void setSource(int marker, const QString& panelText);
    void openPlayListCopy(TTrackListBox* list, const QString& emptyMessage, int marker, const QString& panelText);

    Parts p_;
    int shows_ = ShowsNothing;
    QHash<QString, QString> exactNamesOfShownLines_;  // text mode: shown line -> exact name
    bool searching_ = false;
    bool closeAfterSearch_ = false;
};

// The text editor's text as lines: CR LF, a lone LF or a lone CR end a line,
// a blank line is an empty line, an empty last line after a final line end
// does not count, and every line is cut after maxLength characters.
QStringList textToLines(const QString& text, int maxLength);
// The lines as the text editor shows them, each followed by a line end, so
// that textToLines gives them back unchanged.
QString linesToText(const QStringList& lines);
