#include "app/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kestrune {

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x2b, 0x7c, 0xe9));
        painter.drawRoundedRect(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s), 0.22 * s, 0.22 * s);
        // Two opposed arrows: the pair of folders kept in step.
        QPen pen(Qt::white, qMax(1.5, 0.09 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPainterPath upper;
        upper.moveTo(0.25 * s, 0.40 * s);
        upper.lineTo(0.72 * s, 0.40 * s);
        upper.moveTo(0.60 * s, 0.28 * s);
        upper.lineTo(0.72 * s, 0.40 * s);
        upper.lineTo(0.60 * s, 0.52 * s);
        QPainterPath lower;
        lower.moveTo(0.75 * s, 0.62 * s);
        lower.lineTo(0.28 * s, 0.62 * s);
        lower.moveTo(0.40 * s, 0.50 * s);
        lower.lineTo(0.28 * s, 0.62 * s);
        lower.lineTo(0.40 * s, 0.74 * s);
        painter.drawPath(upper);
        painter.drawPath(lower);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace kestrune
