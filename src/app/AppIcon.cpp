/*
 * Paints the program icon with QPainter on a 64-unit grid scaled to the requested size: a badge, a
 * mast topped by a dot, and two pairs of arcs, and it gathers several sizes into one QIcon.
 */
#include "AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

// The same drawing is kept as data/icons/orvane.svg for the desktop's menus:
// change both together.
QImage orvaneIconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is on a 64 by 64 grid; a size of 32 halves each one.
    p.scale(size / 64.0, size / 64.0);

    // Round badge.
    QRadialGradient badge(QPointF(24, 20), 44);
    badge.setColorAt(0, QColor(0x3b, 0x8e, 0xd6));
    badge.setColorAt(1, QColor(0x14, 0x3d, 0x73));
    p.setPen(QPen(QColor(0x0d, 0x2a, 0x52), 2));
    p.setBrush(badge);
    p.drawEllipse(QRectF(2, 2, 60, 60));

    // The mast.
    QPainterPath mast;
    mast.moveTo(32, 26);
    mast.lineTo(22, 54);
    mast.moveTo(32, 26);
    mast.lineTo(42, 54);
    mast.moveTo(26, 43);
    mast.lineTo(38, 43);
    p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(mast);
    p.setBrush(QColor(0xff, 0xc8, 0x3d));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(32, 24), 4.5, 4.5);

    // Waves on both sides.
    p.setPen(QPen(QColor(0xff, 0xc8, 0x3d), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (int r : {10, 17}) {
        QRectF box(32 - r, 24 - r, 2 * r, 2 * r);
        // Qt angles are in sixteenths of a degree. Each arc spans 80 degrees, centred on the right
        // (0) and the left (180) of the dot at (32, 24).
        p.drawArc(box, -40 * 16, 80 * 16);
        p.drawArc(box, 140 * 16, 80 * 16);
    }
    // The painter must end before the image is returned.
    p.end();
    return image;
}

QIcon orvaneIcon()
{
    QIcon icon;
    // Holds one pixmap per size, so a desktop can pick a sharp one instead of scaling.
    for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(QPixmap::fromImage(orvaneIconImage(size)));
    return icon;
}
