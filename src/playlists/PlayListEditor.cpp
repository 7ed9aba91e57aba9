#include "PlayListEditor.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <thread>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "M3uFile.h"
#include "ui/TrackListBox.h"
#include "ui/TrackNames.h"
#include "ui/Dialogs.h"
#include "ui/ErrorDisplay.h"
#include "ui/StatusBar.h"
#include "ui/LogViewer.h"
#include "util/FileNames.h"
#include "util/FileSearch.h"
#include "ui/FolderPicker.h"

const QStringList PlayListEditor::AudioExtensions{
    QStringLiteral(".mp3"), QStringLiteral(".wav"), QStringLiteral(".ape"),  QStringLiteral(".flac"),
    QStringLiteral(".wv"),  QStringLiteral(".ogg"), QStringLiteral(".midi"), QStringLiteral(".mid")};

namespace {

bool isLineEnd(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// The first max characters (code points, so a pair is never split).
QString leftCharacters(const QString& line, int max)
{
    if (line.size() <= max) return line;
    qsizetype i = 0;
    for (int n = 0; n < max && i < line.size(); ++n)
        i += (line.at(i).isHighSurrogate() && i + 1 < line.size() && line.at(i + 1).isLowSurrogate()) ? 2 : 1;
    return line.left(i);
}

// Keeps the wait cursor up while a long operation blocks the window.
struct WaitCursor {
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
};

}  // namespace

QStringList textToLines(const QString& text, int maxLength)
{
    QStringList out;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (!isLineEnd(text.at(i))) continue;
        out.append(leftCharacters(text.mid(start, i - start), maxLength));
        if (text.at(i) == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
        start = i + 1;
    }
    if (start < n) out.append(leftCharacters(text.mid(start), maxLength));
    return out;
}

QString linesToText(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines) {
        text += line;
        text += u'\n';
    }
    return text;
}

PlayListEditor::PlayListEditor(Parts parts) : p_(std::move(parts))
{
    const Parts& ui = p_;
    // Every line has the same height: the list then lays out tens of
    // thousands of lines without measuring each one.
    ui.LBpl->setUniformItemSizes(true);
    auto bind = [this](auto* sender, auto signal, void (PlayListEditor::*handler)()) {
        connect(sender, signal, this, guarded(p_.dialogs, &p_.window, [this, handler] { (this->*handler)(); }));
    };
    bind(ui.btn_PlayList, &QPushButton::clicked, &PlayListEditor::btn_PlayListClick);
    bind(ui.btn_SavePlayList, &QPushButton::clicked, &PlayListEditor::btn_SavePlayListClick);
    bind(ui.btn_OpenPlayList, &QPushButton::clicked, &PlayListEditor::btn_OpenPlayListClick);
    bind(ui.btn_OpenPL1, &QPushButton::clicked, &PlayListEditor::btn_OpenPL1Click);
    bind(ui.btn_OpenPL2, &QPushButton::clicked, &PlayListEditor::btn_OpenPL2Click);
    bind(ui.btn_EditClose, &QPushButton::clicked, &PlayListEditor::btn_EditCloseClick);
    bind(p_.Edit1, &QAction::triggered, &PlayListEditor::Edit1Click);
    bind(p_.Delete1, &QAction::triggered, &PlayListEditor::Delete1Click);

    // A click on the log viewer's panels closes the text mode; what was
    // typed is taken into the list first. Connected before the log viewer
    // (made after the editor), so this runs first.
    connect(ui.StBar, &TStatusBar::mouseUp, this, [this](Qt::MouseButton, Qt::KeyboardModifiers, int x, int) {
        if (x < LogViewer::CastLogEnd && textModeOpen()) takeTextBack();
    });
}

namespace {

// A line of the editor list: the text shown, and the file name byte-exact
// when it differs from that text (a name that is not valid UTF-8).
constexpr int ExactNameRole = Qt::UserRole + 1;

QString lineOf(const QListWidgetItem* item)
{
    const QVariant exact = item->data(ExactNameRole);
    return exact.isValid() ? exact.toString() : item->text();
}

}  // namespace

QStringList PlayListEditor::lines() const
{
    QListWidget* list = p_.LBpl;
    QStringList out;
    out.reserve(list->count());
    for (int i = 0; i < list->count(); ++i) out.append(lineOf(list->item(i)));
    return out;
}

void PlayListEditor::setLines(const QStringList& lines)
{
    QListWidget* list = p_.LBpl;
    list->setUpdatesEnabled(false);
    list->clear();
    QStringList shown;
    shown.reserve(lines.size());
    for (const QString& line : lines) shown.append(shownFileName(line));
    list->addItems(shown);
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (shown.at(i) != lines.at(i)) list->item(int(i))->setData(ExactNameRole, lines.at(i));
    list->setUpdatesEnabled(true);
}

void PlayListEditor::setSource(int marker, const QString& panelText)
{
    p_.StBar->setPanelText(2, panelText);
    shows_ = marker;
}

void PlayListEditor::btn_PlayListClick()
{
    const Parts& ui = p_;
    if (searching_) return;
    QString folder = p_.rememberedScanFolder;
    if (!BrowseForFolder(p_.dialogs, &p_.window, QStringLiteral("Select Directory with Audio Files"), folder))
        return;
    p_.rememberedScanFolder = folder;

    {
        WaitCursor wait;
        setLines(searchAudioFiles(folder));
    }

    ui.Label1->setText(QStringLiteral("Files found: ") + QString::number(ui.LBpl->count()));
    ui.LBpl->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui.LBpl->setFocus();
    setSource(ShowsFolderScan, QStringLiteral("New Play List"));

    if (closeAfterSearch_) {
        closeAfterSearch_ = false;
        // The close that came during the search, now that it has ended. A
        // window hidden in the tray does not end the program by closing.
        QMetaObject::invokeMethod(
            &p_.window, [form = &p_.window] { if (form->close()) QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
}

namespace {

// While the search runs: the window's input is held back, Escape ends the
// search, a close ends it and is done afterwards.
class SearchGuard : public QObject {
public:
    SearchGuard(QWidget& window, FileSearchControl& control, bool& closeRequested)
        : window_(window), control_(control), closeRequested_(closeRequested)
    {
        qApp->installEventFilter(this);
    }
    ~SearchGuard() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->window() != &window_) return false;
        switch (event->type()) {
        case QEvent::Close:
            if (widget != &window_) return false;
            closeRequested_ = true;
            control_.stop = true;
            event->ignore();
            return true;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) control_.stop = true;
            return true;
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
        }
    }

private:
    QWidget& window_;
    FileSearchControl& control_;
    bool& closeRequested_;
};

}  // namespace

QStringList PlayListEditor::searchAudioFiles(const QString& folder)
{
    QLabel* label = p_.Label1;
    FileSearchControl control;
    QStringList found;
    QEventLoop loop;
    searching_ = true;
    SearchGuard guard(p_.window, control, closeAfterSearch_);

    auto showCount = [&] {
        label->setText(QStringLiteral("Files found: ") + QString::number(control.taken.load()));
    };
    showCount();
    QTimer progress;
    connect(&progress, &QTimer::timeout, this, showCount);
    progress.start(100);

    std::thread worker([&] {
        // Only audio files are kept, so memory follows what is found, not
        // the size of the tree.
        FindFilesRecursive(
            found, folder,
            [](const QString& name) { return AudioExtensions.contains(asciiLower(extensionOf(name))); }, &control);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // The loop also ends when the program quits: the search then ends too.
    control.stop = true;
    worker.join();
    searching_ = false;
    return found;
}

void PlayListEditor::btn_SavePlayListClick()
{
    const Parts& ui = p_;
    const std::optional<QString> file =
        p_.dialogs.saveFile(&p_.window, QStringLiteral("Play List Files (*.m3u)|*.m3u"), QStringLiteral("m3u"),
                                 p_.programFolder + QStringLiteral("/PlayLists"));
    if (!file) return;

    // A failed write ends here: the list, its label and the marker stay.
    writePlayList(*file, lines());

    ui.Label1->clear();
    ui.LBpl->clear();
    ui.LBpl->setFocus();
    setSource(ShowsNothing, QStringLiteral("None"));
}

void PlayListEditor::btn_OpenPlayListClick()
{
    const Parts& ui = p_;
    const std::optional<QString> file = p_.dialogs.openFile(&p_.window, p_.openDialogFilter, QString());
    if (!file) return;

    // Read before anything changes, so that a file that cannot be read never
    // costs the user the list now shown (which may hold edited lines).
    const QStringList entries = readPlayList(*file);

    ui.LBpl->setSelectionMode(QAbstractItemView::ExtendedSelection);
    setLines(entries);
    ui.Label1->setText(QStringLiteral("Items : ") + QString::number(ui.LBpl->count()));
    ui.LBpl->setFocus();
    setSource(ShowsM3uFile, QStringLiteral("Open Play List from File"));
}

void PlayListEditor::openPlayListCopy(TTrackListBox* list, const QString& emptyMessage, int marker,
                                      const QString& panelText)
{
    const Parts& ui = p_;
    if (!list || list->count() == 0) {
        p_.dialogs.messageBox(&p_.window, emptyMessage, QStringLiteral("Orvane"), Dialogs::Icon::None,
                                   Dialogs::Buttons::Ok);
        return;
    }
    ui.LBpl->setSelectionMode(QAbstractItemView::SingleSelection);
    setLines(list->Paths);
    const int highlighted = list->highlightedIndex();
    if (highlighted >= 0 && highlighted < ui.LBpl->count())
        ui.LBpl->setCurrentRow(highlighted, QItemSelectionModel::ClearAndSelect);
    ui.Label1->setText(QStringLiteral("Items : ") + QString::number(ui.LBpl->count()));
    ui.LBpl->setFocus();
    setSource(marker, panelText);
}

void PlayListEditor::btn_OpenPL1Click()
{
    openPlayListCopy(p_.playList1, QStringLiteral("Play List 1 is Empty"), ShowsPlayList1,
                     QStringLiteral("Open Play List 1"));
}

void PlayListEditor::btn_OpenPL2Click()
{
    openPlayListCopy(p_.playList2, QStringLiteral("Play List 2 is Empty"), ShowsPlayList2,
                     QStringLiteral("Open Play List 2"));
}

void PlayListEditor::Edit1Click()
{
    const Parts& ui = p_;
    ui.Memo1->setGeometry(22, 88, 560, 348);
    ui.Memo1->show();
    ui.Memo1->raise();
    ui.btn_EditClose->move(546, 90);
    ui.btn_EditClose->show();
    ui.btn_EditClose->raise();
    // The text shows names that are not valid UTF-8 with U+FFFD; a line that
    // comes back unchanged gets its exact name back.
    const QStringList current = lines();
    QStringList shown;
    exactNamesOfShownLines_.clear();
    for (const QString& line : current) {
        shown.append(shownFileName(line));
        if (shown.last() != line) exactNamesOfShownLines_.insert(shown.last(), line);
    }
    ui.Memo1->setPlainText(linesToText(shown));
    ui.Memo1->setReadOnly(false);
    ui.Memo1->setFocus();
}

bool PlayListEditor::textModeOpen() const
{
    const Parts& ui = p_;
    return !ui.Memo1->isHidden() && !ui.btn_EditClose->isHidden() && !ui.Memo1->isReadOnly();
}

void PlayListEditor::takeTextBack()
{
    const Parts& ui = p_;
    // The raw text: the plain-text export would turn no-break spaces in file
    // names into plain ones.
    QStringList edited = textToLines(ui.Memo1->document()->toRawText(), MaxLineLength);
    for (QString& line : edited) line = exactNamesOfShownLines_.value(line, line);
    setLines(edited);
}

void PlayListEditor::btn_EditCloseClick()
{
    const Parts& ui = p_;
    takeTextBack();
    ui.Memo1->hide();
    ui.btn_EditClose->hide();
    ui.Memo1->lower();
    ui.btn_EditClose->lower();
}

void PlayListEditor::Delete1Click()
{
    QListWidget* list = p_.LBpl;
    QStringList kept;
    bool anySelected = false;
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->isSelected()) anySelected = true;
        else kept.append(lineOf(list->item(i)));
    }
    if (anySelected) setLines(kept);
}

void PlayListEditor::SelectEditorLine(int marker, int index)
{
    const Parts& ui = p_;
    if (shows_ != marker) return;
    if (index >= 0 && index < ui.LBpl->count()) {
        ui.LBpl->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    } else {
        ui.LBpl->clearSelection();
    }
}
