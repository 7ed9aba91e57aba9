/*
 * Draws the three panels itself. panelRect derives each rectangle from the widths, and painting,
 * tool tips and the repaint after setPanelText all use it. Mouse releases become mouseUp signals
 * that carry the position in bar coordinates.
 */
#include "ui/StatusBar.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QPainter>
#include <qdrawutil.h>

namespace {
constexpr int kPanelGap = 2;   // space between two panels
constexpr int kTextMargin = 3; // text inset inside a panel's frame
}

TStatusBar::TStatusBar(QWidget* parent)
    : QWidget(parent),
      texts_{QStringLiteral("Server Clients Number : 0"),
             QStringLiteral("SHOUDCast Clients Number : 0"),
             QStringLiteral("None")},
      toolTips_{QString(), QString(), QString()},
      widths_{156, 180, 150}
{
}

QString TStatusBar::panelToolTip(int i) const
{
    return i >= 0 && i < toolTips_.size() ? toolTips_.at(i) : QString();
}

void TStatusBar::setPanelToolTip(int i, const QString& text)
{
    if (i >= 0 && i < toolTips_.size())
        toolTips_[i] = text;
}

bool TStatusBar::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        for (int i = 0; i < toolTips_.size(); ++i) {
            // The first panel under the pointer with a non-empty tip wins. The tip hides once the
            // pointer leaves that panel's rectangle.
            if (panelRect(i).contains(help->pos()) && !toolTips_.at(i).isEmpty()) {
                QToolTip::showText(help->globalPos(), toolTips_.at(i), this, panelRect(i));
                return true;
            }
        }
        // With no panel tip, any shown tip is hidden and the event still counts as handled, so
        // QWidget never shows a tool tip of its own for the bar.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

QString TStatusBar::panelText(int i) const
{
    return i >= 0 && i < texts_.size() ? texts_.at(i) : QString();
}

void TStatusBar::setPanelText(int i, const QString& text)
{
    // Unchanged text returns early and requests no repaint. A change repaints only that panel.
    if (i < 0 || i >= texts_.size() || texts_.at(i) == text)
        return;
    texts_[i] = text;
    update(panelRect(i));
}

int TStatusBar::panelWidth(int i) const
{
    return i >= 0 && i < widths_.size() ? widths_.at(i) : 0;
}

QRect TStatusBar::panelRect(int i) const
{
    if (i < 0 || i >= widths_.size())
        return {};
    int left = 0;
    for (int k = 0; k < i; ++k)
        left += widths_.at(k);
    // A panel's left edge is the sum of the widths before it, and its last kPanelGap pixels stay
    // blank. For example, panel 1 spans x 156 to 333.
    int width = widths_.at(i) - kPanelGap;
    // The last panel stretches to the right edge but never shrinks below its design width minus
    // the gap.
    if (i == widths_.size() - 1)
        width = qMax(width, this->width() - left);
    return QRect(left, 0, width, height());
}

QSize TStatusBar::sizeHint() const
{
    int total = 0;
    for (int w : widths_)
        total += w;
    // The width is the sum of the designed widths, 486. The height is the font height plus 6, at
    // least 19.
    return QSize(total, qMax(19, fontMetrics().height() + 6));
}

void TStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    for (int i = 0; i < texts_.size(); ++i) {
        const QRect r = panelRect(i);
        qDrawShadePanel(&painter, r, palette(), /*sunken=*/true, 1);

        painter.save();
        const QRect inner = r.adjusted(kTextMargin, 1, -kTextMargin, -1);
        painter.setClipRect(inner);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, texts_.at(i));
        painter.restore();
    }
}

void TStatusBar::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    emit mouseUp(event->button(), event->modifiers(), p.x(), p.y());
    QWidget::mouseReleaseEvent(event);
}
