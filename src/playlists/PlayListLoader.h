// Loading a broadcaster's play list: the ">>" (replace) and "+" (append)
// buttons of the "Server" and "SHOUDCast Source" tabs. The user picks one
// file in the shared open dialog; an m3u file brings in its entries, any
// other file every file of its type from its folder.
#pragma once

#include <QObject>
#include <QString>

class Dialogs;
class QLineEdit;
class QPushButton;
class QWidget;
class TTrackListBox;

class PlayListLoader : public QObject {
    Q_OBJECT
public:
    // Connects the four buttons; the handlers run through the standard error
    // display.
    // What the loader works with; all of it outlives the object.
    struct Parts {
        QWidget& window;  // owner of the boxes
        Dialogs& dialogs;
        QPushButton* Bopen;        // play list 1: replace
        QPushButton* btn_openAdd;  // play list 1: append
        QPushButton* btn_Open;     // play list 2: replace
        QPushButton* btn_OpenAdd2; // play list 2: append
        TTrackListBox* playList1;
        TTrackListBox* playList2;
        QLineEdit* Etitle;
        QLineEdit* ed_Artist;
        QLineEdit* ed_TrackTitle;
        const QString& openDialogFilter;  // built at start-up
    };
    explicit PlayListLoader(Parts parts);

    // Play list 1; replaces the list when sender is Bopen, appends otherwise.
    void BopenClick(QObject* sender);
    // Play list 2; replaces the list when sender is btn_Open, appends otherwise.
    void btn_OpenClick(QObject* sender);

    // The loading operation itself. listTitle receives an m3u file's name;
    // trackTitle, when given, the title of the entry at Current.
    void LoadPlayList(TTrackListBox& list, bool replace, QLineEdit* listTitle, QLineEdit* trackTitle);
    // The same with the file already chosen (an m3u file, or any file whose
    // folder brings in the files of its type).
    void LoadPlayListFile(TTrackListBox& list, bool replace, const QString& file, QLineEdit* listTitle,
                          QLineEdit* trackTitle);

private:
    Parts p_;
};

// The files of folder whose names end in extension (letter case ignored;
// every file when extension is empty), in the order the file system lists
// them, as full names. Hidden and read-only files count, folders never.
QStringList filesOfType(const QString& folder, const QString& extension);
