#pragma once

#include <QStringList>
#include <QVector>
#include <QWidget>

// The main window's status bar: three sunken text panels, left to right,
// 156, 180 and 150 pixels wide; the last one reaches to the right edge.
// Panel 0 shows the server client count, panel 1 the cast listener count,
// panel 2 what the play list editor shows.
//
// Like every widget it belongs to the main thread: panelText/setPanelText
// are main-thread only. Code running on another thread hands its
// text over with a queued call instead of calling setPanelText directly.
class TStatusBar : public QWidget
{
    Q_OBJECT

public:
    explicit TStatusBar(QWidget* parent = nullptr);

    int panelCount() const { return int(texts_.size()); }
    QString panelText(int i) const;
    // Main thread only. Out-of-range indexes are ignored.
    void setPanelText(int i, const QString& text);
    // A panel's own tool tip (shown when the pointer rests on that panel);
    // empty: none. Main thread only.
    QString panelToolTip(int i) const;
    void setPanelToolTip(int i, const QString& text);
    // The designed width; the last panel is drawn up to the right edge.
    int panelWidth(int i) const;
    // The panel's rectangle as drawn, in the bar's coordinates.
    QRect panelRect(int i) const;

    QSize sizeHint() const override;

signals:
    // A mouse button released over the bar; x and y from its top-left corner.
    void mouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QStringList texts_;
    QStringList toolTips_;
    QVector<int> widths_;
};
