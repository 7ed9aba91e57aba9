// The main window's form as designed: every control's name, kind, caption,
// place and initial state, the tab order, the fixed combo items and the
// status bar.

#include "ui/StatusBar.h"
#include "ui_MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Checks the main window's designed form and its status bar. Each FormLayout test builds a fresh
// form from the generated Ui::TForm1 and shows it, then compares it with the kControls table:
// class, parent, caption, font, position, size and enabled and hidden state. Other tests check tab
// order, initial values and container contents against the same table, and some read rendered
// pixels through grab() to check the group box frame line, the memo colour and which status bar
// panel repaints. The StatusBar tests build their own TStatusBar and need only the QApplication
// that app() makes once.
QApplication* app()
{
    // argc and argv are static because QApplication keeps referring to them for its whole life,
    // and locals would dangle once app() returns.
    static int argc = 1;
    static char name[] = "form_layout";
    static char* argv[] = {name, nullptr};
    // A function-local static is built on the first call only, so every test shares the one
    // QApplication that Qt allows per process; it is never deleted.
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

class FormLayout : public ::testing::Test
{
protected:
    // Widgets cannot be made before a QApplication exists, so the suite makes it before the first
    // fixture, and with it the member form, is constructed.
    static void SetUpTestSuite() { app(); }
    void SetUp() override
    {
        // setupUi creates every designed child under form and gives each its object name, which
        // widget() and the table lookups depend on.
        ui.setupUi(&form);
        form.show(); // polished as the user sees it
    }

    // findChild searches all descendants, not only direct children, and returns nullptr for an
    // unknown name; the tests assert on that before using the result.
    QWidget* widget(const char* name) const
    {
        return form.findChild<QWidget*>(QString::fromLatin1(name));
    }

    // form owns every child widget, and ui only holds pointers into it.
    QWidget form;
    Ui::TForm1 ui;
};

// Check boxes are QAbstractButtons too, so they report their text here; line edits, combos and
// lists give an empty string, which is why their table caption is "".
QString captionOf(const QWidget* w)
{
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    if (auto* group = qobject_cast<const QGroupBox*>(w))
        return group->title();
    return {};
}

// w == 0 and h == 0: a label sized to its text.
struct Control {
    // Each row's parent is the object name of the widget directly above it; for a page this is
    // TS1, TS2 or TS3, not the tab widget.
    const char* name;
    const char* kind;
    const char* parent;
    const char* caption;
    int x, y, w, h;
    bool bold = false;
};

// Three tests read this table, so adding a control here also makes it an expected child of its
// parent in ContainersHoldOnlyTheirControls.
const Control kControls[] = {
    // "Server"
    {"Label11", "QLabel", "TS1", "Artist", 41, 12, 0, 0},
    {"Etitle", "QLineEdit", "TS1", "", 75, 8, 161, 21},
    {"ChBrepeat", "QCheckBox", "TS1", "Repeat", 246, 10, 59, 17},
    {"chk_random1", "QCheckBox", "TS1", "Random", 311, 10, 69, 17},
    {"CBrates", "QComboBox", "TS1", "", 383, 6, 77, 22},
    {"Label3", "QLabel", "TS1", "Bit Rate", 466, 11, 0, 0},
    {"Bopen", "QPushButton", "TS1", ">>", 520, 4, 25, 25, true},
    {"btn_openAdd", "QPushButton", "TS1", "+", 552, 4, 25, 25, true},
    {"Label12", "QLabel", "TS1", "Title", 41, 43, 0, 0},
    {"Ecaption", "QLineEdit", "TS1", "", 75, 40, 293, 21},
    {"Eport", "QLineEdit", "TS1", "", 383, 40, 51, 21},
    {"Label4", "QLabel", "TS1", "Port", 440, 44, 0, 0},
    {"Bstart", "QPushButton", "TS1", "Start", 520, 39, 60, 25, true},
    // "SHOUDCast Source"
    {"GroupBox1", "QGroupBox", "TS2", "SHOUDCast Server", 31, 1, 569, 96},
    {"Label13", "QLabel", "GroupBox1", "Server:", 8, 19, 0, 0},
    {"ed_server", "QLineEdit", "GroupBox1", "", 48, 15, 144, 21},
    {"b_SHOUTcastSHOW", "QPushButton", "GroupBox1", "\u25B2", 194, 17, 16, 16},
    {"Label2", "QLabel", "GroupBox1", "Password:", 232, 19, 0, 0},
    {"ed_Password", "QLineEdit", "GroupBox1", "", 285, 15, 76, 21},
    {"chk_public", "QCheckBox", "GroupBox1", "Public", 389, 17, 57, 17},
    {"chk_AutoReconnect", "QCheckBox", "GroupBox1", "Auto-reconnect", 450, 17, 97, 17},
    {"Label5", "QLabel", "GroupBox1", "Name:", 8, 44, 0, 0},
    {"ed_Name", "QLineEdit", "GroupBox1", "", 48, 40, 188, 21},
    {"Label6", "QLabel", "GroupBox1", "URL:", 258, 44, 0, 0},
    {"ed_url", "QLineEdit", "GroupBox1", "", 290, 40, 255, 21},
    {"Label8", "QLabel", "GroupBox1", "Description:", 8, 70, 0, 0},
    {"ed_desc", "QLineEdit", "GroupBox1", "", 67, 66, 233, 21},
    {"Label7", "QLabel", "GroupBox1", "Genre:", 308, 70, 0, 0},
    {"ed_genre", "QLineEdit", "GroupBox1", "", 344, 66, 73, 21},
    {"Label15", "QLabel", "GroupBox1", "Bitrate :", 425, 70, 0, 0},
    {"cb_Bitrate", "QComboBox", "GroupBox1", "", 466, 66, 55, 22},
    {"Label10", "QLabel", "GroupBox1", "kbps", 526, 70, 0, 0},
    {"Label14", "QLabel", "TS2", "Artist", 4, 113, 0, 0},
    {"ed_Artist", "QLineEdit", "TS2", "", 31, 109, 97, 21},
    {"Label9", "QLabel", "TS2", "Title", 133, 112, 0, 0},
    {"ed_TrackTitle", "QLineEdit", "TS2", "", 158, 109, 227, 21},
    {"chk_repeat", "QCheckBox", "TS2", "Repeat", 395, 110, 59, 17},
    {"chk_random2", "QCheckBox", "TS2", "Random", 456, 110, 60, 16},
    {"btn_Open", "QPushButton", "TS2", ">>", 525, 106, 25, 25, true},
    {"btn_OpenAdd2", "QPushButton", "TS2", "+", 554, 106, 25, 25, true},
    {"btn_start", "QPushButton", "TS2", "Start", 585, 106, 40, 25},
    // "Play List Editor"
    {"btn_SavePlayList", "QPushButton", "TS3", "Save to m3u", 4, 4, 75, 22},
    {"btn_OpenPlayList", "QPushButton", "TS3", "Open m3u", 82, 4, 60, 22},
    {"btn_OpenPL1", "QPushButton", "TS3", "Open PL 1", 160, 4, 60, 22},
    {"btn_OpenPL2", "QPushButton", "TS3", "Open PL 2", 223, 4, 60, 22},
    {"Label1", "QLabel", "TS3", "", 352, 9, 0, 0},
    {"btn_PlayList", "QPushButton", "TS3", "Create", 452, 3, 60, 22},
    {"LBpl", "QListWidget", "TS3", "", 2, 31, 634, 386},
    // The frame
    {"TC1", "QTabWidget", "Form1", "", 3, 3, 646, 446},
    {"StBar", "TStatusBar", "Form1", "", 0, 450, 652, 19},
    {"btn_EditClose", "QPushButton", "Form1", "\u2715", 546, 90, 16, 16},
};

TEST_F(FormLayout, FrameAndTabs)
{
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.windowTitle(), "Orvane");
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(form.size(), QSize(652, 469));
    EXPECT_EQ(form.minimumSize(), QSize(652, 469));
    EXPECT_EQ(form.maximumSize(), QSize(652, 469));
    EXPECT_EQ(form.font().family(), "Liberation Sans");
    EXPECT_EQ(form.font().pointSize(), 8);

    // The count is asserted first so widget(i) in the loop cannot return null.
    ASSERT_EQ(ui.TC1->count(), 3);
    const char* pages[][2] = {{"TS1", "Server"}, {"TS2", "SHOUDCast Source"}, {"TS3", "Play List Editor"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ui.TC1->widget(i)->objectName(), pages[i][0]);
        EXPECT_EQ(ui.TC1->tabText(i), pages[i][1]);
    }
    EXPECT_EQ(ui.TC1->currentIndex(), 0);
}

TEST_F(FormLayout, EveryControlAsDesigned)
{
    for (const Control& c : kControls) {
        SCOPED_TRACE(c.name);
        QWidget* w = widget(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        // Asserted because the next line reads the parent's name.
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), c.parent);
        EXPECT_EQ(captionOf(w), QString::fromUtf8(c.caption));
        EXPECT_EQ(w->font().family(), "Liberation Sans");
        EXPECT_EQ(w->font().pointSize(), 8);
        EXPECT_EQ(w->font().bold(), c.bold);
        EXPECT_EQ(w->pos(), QPoint(c.x, c.y));
        // Rows with a width of 0 are labels sized to their text, so only their position is
        // checked.
        if (c.w > 0) {
            EXPECT_EQ(w->size(), QSize(c.w, c.h));
        }
        // ed_TrackTitle is the one control expected to start disabled.
        EXPECT_EQ(w->isEnabled(), std::string_view(c.name) != "ed_TrackTitle");
        // isHidden reports only an explicit hide, so controls on tab pages that are not showing
        // still count as not hidden; only btn_EditClose is hidden.
        EXPECT_EQ(w->isHidden(), std::string_view(c.name) == "btn_EditClose");
    }
}

// A group box's frame stays clear of its fields: drawn as the user sees it,
// the frame's top line runs above the first row. Read from the pixels, in a
// column that no field and not the title covers.
TEST_F(FormLayout, GroupBoxFrameClearsItsFields)
{
    for (QGroupBox* box : form.findChildren<QGroupBox*>()) {
        SCOPED_TRACE(box->objectName().toStdString());
        QList<QWidget*> fields;
        // Unnamed and hidden children are left out, so the style's own internal widgets and hidden
        // buttons neither set the first row nor block a column.
        for (QWidget* w : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!w->objectName().isEmpty() && !w->isHidden()) fields << w;
        ASSERT_FALSE(fields.isEmpty());
        // Starts at the box height so that the smallest field y replaces it.
        int firstRow = box->height();
        for (QWidget* w : fields) firstRow = qMin(firstRow, w->y());

        // Scanning starts 20 px plus the title's width in from the left, so the title text is
        // never taken for the frame line; a title 100 px wide starts the scan at x = 120.
        const int titleEnd = 20 + QFontMetrics(box->font()).horizontalAdvance(box->title());
        int column = -1;
        // Stops 10 px short of the right edge to keep off the frame's corner, and takes the first
        // column that qualifies.
        for (int x = titleEnd; x < box->width() - 10 && column < 0; ++x) {
            bool free = true;
            // A column is free only when it lies more than 2 px outside every field's left and
            // right edges.
            for (QWidget* w : fields) free = free && (x < w->x() - 2 || x > w->geometry().right() + 2);
            if (free) column = x;
        }
        ASSERT_GE(column, 0);
        const QImage image = box->grab().toImage();
        // The top row is taken as the background, and the first pixel below it that differs is
        // treated as the frame line.
        const QRgb background = image.pixel(column, 0);
        int line = -1;
        // The scan goes 10 px past the first row, so a line drawn too low is still found and
        // reported by the check below rather than by the assert.
        for (int y = 1; y < firstRow + 10 && line < 0; ++y)
            if (image.pixel(column, y) != background) line = y;
        ASSERT_GE(line, 0) << "no frame line found in column " << column;
        EXPECT_LT(line, firstRow) << "the frame's top line runs at " << line << ", the first row of fields at "
                                  << firstRow;
    }
}

// Captions must not be cut: labels hold their text, buttons and check boxes
// fit their designed size.
TEST_F(FormLayout, CaptionsFit)
{
    for (const Control& c : kControls) {
        QWidget* w = widget(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        const QString text = captionOf(w);
        // Empty captions have nothing to fit, and group box titles are drawn by the frame rather
        // than within a designed width.
        if (text.isEmpty() || qobject_cast<QGroupBox*>(w))
            continue;
        SCOPED_TRACE(c.name);
        const QFontMetrics fm(w->font());
        if (qobject_cast<QLabel*>(w)) {
            EXPECT_GE(w->width(), fm.horizontalAdvance(text));
            EXPECT_GE(w->height(), fm.height());
        } else if (qobject_cast<QCheckBox*>(w)) {
            // The style gives the text area beside the indicator, so the indicator's own width is
            // not counted as room for the caption.
            QStyleOptionButton option;
            option.initFrom(w);
            option.text = text;
            const QRect contents = w->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, w);
            EXPECT_GE(contents.width(), fm.horizontalAdvance(text));
        } else {
            // Buttons need 4 px beyond their text; for ">>" on a 25 px button, the text may be at
            // most 21 px wide.
            EXPECT_LE(fm.horizontalAdvance(text) + 4, w->width());
        }
    }
    // "Files found: " with a large count fits before "Create".
    EXPECT_GE(ui.Label1->width(), QFontMetrics(ui.Label1->font()).horizontalAdvance("Files found: 99999"));
    // geometry().right() is x + width - 1, so the label may end one pixel before the button starts
    // but must not overlap it.
    EXPECT_LE(ui.Label1->geometry().right(), ui.btn_PlayList->x());
}

// Each container holds exactly its designed controls: nothing missing,
// nothing extra (the play list boxes are made at start-up, not here).
TEST_F(FormLayout, ContainersHoldOnlyTheirControls)
{
    // Form1 is the form itself, because findChild never returns the object it is called on; every
    // other container is a parent named in the table.
    QSet<QString> containers{"Form1"};
    for (const Control& c : kControls)
        containers.insert(c.parent);
    for (const QString& container : containers) {
        SCOPED_TRACE(container.toStdString());
        QWidget* parent = container == "Form1" ? &form : form.findChild<QWidget*>(container);
        ASSERT_NE(parent, nullptr);
        QSet<QString> expected;
        for (const Control& c : kControls)
            if (container == c.parent)
                expected.insert(c.name);
        // Memo1 is a direct child of the form that the table does not list, and
        // MemoIsAHiddenPlainViewerInTheFaceColour checks it separately.
        if (container == "Form1")
            expected.insert("Memo1");
        QSet<QString> actual;
        for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!child->objectName().isEmpty() && !child->objectName().startsWith("qt_"))
                actual.insert(child->objectName());
        EXPECT_EQ(actual, expected);
    }
}

TEST_F(FormLayout, InitialStates)
{
    EXPECT_EQ(ui.ed_Password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui.CBrates->count(), 0);
    // An index of -1 means nothing is selected; cb_Bitrate below holds 14 items yet also starts
    // with no choice made.
    EXPECT_EQ(ui.CBrates->currentIndex(), -1);

    QStringList items;
    for (int i = 0; i < ui.cb_Bitrate->count(); ++i)
        items << ui.cb_Bitrate->itemText(i);
    EXPECT_EQ(items, QStringList({"32", "40", "48", "56", "64", "80", "96", "112", "128", "160", "192",
                                  "224", "256", "320"}));
    EXPECT_EQ(ui.cb_Bitrate->currentIndex(), -1);
    EXPECT_FALSE(ui.cb_Bitrate->isEditable());
    EXPECT_FALSE(ui.CBrates->isEditable());

    EXPECT_EQ(ui.LBpl->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(ui.LBpl->count(), 0);
    EXPECT_TRUE(ui.Label1->text().isEmpty());
    // This covers the check boxes on every page, not only the visible one.
    for (QCheckBox* box : form.findChildren<QCheckBox*>())
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
}

TEST_F(FormLayout, MemoIsAHiddenPlainViewerInTheFaceColour)
{
    QPlainTextEdit* memo = ui.Memo1;
    EXPECT_EQ(memo->parentWidget(), &form);
    EXPECT_TRUE(memo->isHidden());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // The viewport of a hidden widget can still be grabbed, which lets its fill colour be read.
    const QImage image = memo->viewport()->grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QColor face = form.palette().color(QPalette::Window);
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).rgb(), face.rgb());
    // Without this check, window and base colours that happen to be equal would let the colour
    // test pass whatever the memo used.
    EXPECT_NE(face.rgb(), form.palette().color(QPalette::Base).rgb());
}

// The tab order within each container, as met when tabbing through the form.
TEST_F(FormLayout, TabOrderPerContainer)
{
    const QStringList expected[] = {
        {"Etitle", "ChBrepeat", "CBrates", "Bstart", "Bopen", "Ecaption", "Eport", "chk_random1",
         "btn_openAdd"},
        {"ed_server", "ed_Password", "chk_public", "ed_Name", "ed_url", "ed_genre", "ed_desc",
         "chk_AutoReconnect", "cb_Bitrate", "b_SHOUTcastSHOW"},
        {"btn_Open", "btn_start", "ed_TrackTitle", "chk_repeat", "ed_Artist", "chk_random2",
         "btn_OpenAdd2"},
        {"btn_SavePlayList", "btn_OpenPlayList", "btn_OpenPL1", "btn_OpenPL2", "btn_PlayList", "LBpl"},
    };
    QStringList chain;
    // The focus chain is a ring, so walking from the form's successor back to the form visits each
    // widget once.
    for (QWidget* w = form.nextInFocusChain(); w != &form; w = w->nextInFocusChain())
        chain << w->objectName();
    for (const QStringList& order : expected) {
        QStringList seen;
        // Keeping only one group's names, each on first sight, checks order within a container
        // however the containers interleave.
        for (const QString& name : chain)
            if (order.contains(name) && !seen.contains(name))
                seen << name;
        EXPECT_EQ(seen, order);
        for (const QString& name : order)
            EXPECT_TRUE(form.findChild<QWidget*>(name)->focusPolicy() & Qt::TabFocus) << name.toStdString();
    }
}

TEST_F(FormLayout, StatusBarPanels)
{
    TStatusBar* bar = ui.StBar;
    ASSERT_EQ(bar->panelCount(), 3);
    const struct {
        int width;
        const char* text;
    } panels[] = {{156, "Server Clients Number : 0"}, {180, "SHOUDCast Clients Number : 0"}, {150, "None"}};
    // left adds up the widths before each panel: 0, then 156, then 336.
    int left = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bar->panelWidth(i), panels[i].width);
        EXPECT_EQ(bar->panelText(i), panels[i].text);
        EXPECT_EQ(bar->panelRect(i).left(), left);
        EXPECT_GE(bar->panelRect(i).width(),
                  QFontMetrics(bar->font()).horizontalAdvance(panels[i].text) + 6);
        left += panels[i].width;
    }
    // The last panel stretches to the bar's end: on the 652 px form it spans 336 to 651, so it is
    // 316 px wide though its set width is 150.
    EXPECT_EQ(bar->panelRect(2).right(), bar->width() - 1);
}

TEST(StatusBar, SetPanelTextAndOutOfRange)
{
    app();
    TStatusBar bar;
    bar.setPanelText(1, "SHOUDCast Clients Number : 7");
    // Indexes past the last panel and below zero are ignored, and reading them gives empty text
    // and a width of 0.
    bar.setPanelText(3, "ignored");
    bar.setPanelText(-1, "ignored");
    EXPECT_EQ(bar.panelText(0), "Server Clients Number : 0");
    EXPECT_EQ(bar.panelText(1), "SHOUDCast Clients Number : 7");
    EXPECT_EQ(bar.panelText(2), "None");
    EXPECT_EQ(bar.panelText(3), QString());
    EXPECT_EQ(bar.panelWidth(3), 0);
}

TEST(StatusBar, PaintsItsTexts)
{
    app();
    TStatusBar bar;
    bar.resize(652, 19);
    const QImage before = bar.grab().toImage();
    bar.setPanelText(2, "Open Play List from File");
    const QImage after = bar.grab().toImage();
    // Only the third panel changes.
    const QRect changed = bar.panelRect(2);
    bool differs = false;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y)) {
                EXPECT_TRUE(changed.contains(x, y)) << x << "," << y;
                differs = true;
            }
    EXPECT_TRUE(differs);
}

TEST(StatusBar, MouseUpReportsButtonModifiersAndPosition)
{
    app();
    TStatusBar bar;
    bar.resize(652, 19);
    QSignalSpy spy(&bar, &TStatusBar::mouseUp);
    const struct {
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        QPoint at;
    } cases[] = {
        {Qt::LeftButton, Qt::NoModifier, {10, 5}},
        {Qt::RightButton, Qt::ShiftModifier, {200, 9}},
        {Qt::LeftButton, Qt::ControlModifier, {500, 3}},
    };
    for (const auto& c : cases) {
        // mouseClick sends a press and a release, and the spy expects exactly one mouseUp per
        // click.
        QTest::mouseClick(&bar, c.button, c.modifiers, c.at);
        ASSERT_EQ(spy.count(), 1);
        // takeFirst empties the spy, so the count of one holds again for the next case; the
        // arguments arrive as button, modifiers, x and y.
        const QList<QVariant> args = spy.takeFirst();
        EXPECT_EQ(args.at(0).value<Qt::MouseButton>(), c.button);
        EXPECT_EQ(args.at(1).value<Qt::KeyboardModifiers>(), c.modifiers);
        EXPECT_EQ(args.at(2).toInt(), c.at.x());
        EXPECT_EQ(args.at(3).toInt(), c.at.y());
    }
}

} // namespace
