#include "PlayListLoader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include "M3uFile.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "util/FileNames.h"
#include "util/FileSearch.h"

QStringList filesOfType(const QString& folder, const QString& extension)
{
    QStringList out;
    DIR* dir = ::opendir(fileNameToBytes(folder).constData());
    if (!dir) return out;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        bool isFile = entry->d_type == DT_REG;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // A link counts as what it names; one that names nothing is
            // listed like a file (entries are not checked here).
            struct stat st;
            if (::fstatat(dirFd, entry->d_name, &st, 0) == 0) isFile = S_ISREG(st.st_mode);
            else isFile = entry->d_type == DT_LNK;
        }
        if (!isFile) continue;
        const QString name = fileNameFromBytes(entry->d_name);
        if (extension.isEmpty() || name.endsWith(extension, Qt::CaseInsensitive)) out.append(name);
    }
    ::closedir(dir);
    sortFolderListing(out);
    for (QString& name : out) name = joinPath(folder, name);
    return out;
}

PlayListLoader::PlayListLoader(Parts parts) : p_(std::move(parts))
{
    const Parts& ui = p_;
    for (QPushButton* button : {ui.Bopen, ui.btn_openAdd})
        connect(button, &QPushButton::clicked, this,
                guarded(p_.dialogs, &p_.window, [this, button] { BopenClick(button); }));
    for (QPushButton* button : {ui.btn_Open, ui.btn_OpenAdd2})
        connect(button, &QPushButton::clicked, this,
                guarded(p_.dialogs, &p_.window, [this, button] { btn_OpenClick(button); }));
}

void PlayListLoader::BopenClick(QObject* sender)
{
    LoadPlayList(*p_.playList1, sender == p_.Bopen, p_.Etitle, nullptr);
}

void PlayListLoader::btn_OpenClick(QObject* sender)
{
    LoadPlayList(*p_.playList2, sender == p_.btn_Open, p_.ed_Artist, p_.ed_TrackTitle);
}

void PlayListLoader::LoadPlayList(TTrackListBox& list, bool replace, QLineEdit* listTitle, QLineEdit* trackTitle)
{
    const std::optional<QString> chosen = p_.dialogs.openFile(&p_.window, p_.openDialogFilter, QString());
    if (!chosen) return;
    LoadPlayListFile(list, replace, *chosen, listTitle, trackTitle);
}

void PlayListLoader::LoadPlayListFile(TTrackListBox& list, bool replace, const QString& file, QLineEdit* listTitle,
                                      QLineEdit* trackTitle)
{
    if (replace) list.clearEntries();

    const QString folder = folderOf(file);
    const QString extension = extensionOf(file);

    if (asciiLower(extension) == QLatin1String(".m3u")) {
        // A list that cannot be read ends the load here: what ">>" emptied
        // stays empty, the play position and the titles stay as they were.
        list.appendEntries(readPlayList(file));
        list.Current = 0;
        listTitle->setText(shownFileName(displayName(file).chopped(4)));
    } else {
        const int before = list.count();
        list.appendEntries(filesOfType(folder, extension));
        const int chosenIndex = list.indexOfPath(file);
        if (chosenIndex >= 0) {
            list.Current = chosenIndex;
        } else if (list.count() > before) {
            // The chosen file was gone by the time its folder was listed:
            // start at the first entry this load brought in.
            list.Current = before;
        } else if (list.Current > list.count()) {
            // Nothing came in; keep the play position where the list allows.
            list.Current = 0;
        }
    }

    // With no line at Current (an m3u without entries) the title box keeps
    // what it shows.
    if (trackTitle && list.Current < list.count()) trackTitle->setText(withoutExtension(list.item(list.Current)->text()));

    list.highlight(list.Current);
}
