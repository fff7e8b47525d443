/*
 * Draws the application icon and its status variant with QPainter, as vector shapes scaled to the
 * requested pixel size. app_pixmap paints the shared base picture; app_icon wraps it unchanged,
 * while status_icon paints a badge over a fresh copy of it. No state is kept between calls.
 */
#include "app/icons.h"

#include <algorithm>
#include <cmath>

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/theme.h"

namespace kestrune {
namespace {

QPixmap app_pixmap(int size) {
    // As a double, so the fractions of the size below are not truncated to whole pixels.
    const double n = size;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(palette::ACCENT));
    // The 2 px inset is absolute, so small icons keep a visible margin.
    painter.drawRoundedRect(QRectF(2.0, 2.0, n - 4.0, n - 4.0), 0.22 * n, 0.22 * n);

    // The floor of 2 px keeps the arrows visible in small icons: 0.07 × 64 gives 4.48, but 0.07 ×
    // 16 only 1.12, so 2 is used.
    painter.setPen(QPen(QColor(palette::TEXT_BRIGHT), std::max(2.0, 0.07 * n), Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    QPainterPath upper;
    upper.moveTo(0.25 * n, 0.38 * n);
    upper.cubicTo(0.38 * n, 0.18 * n, 0.68 * n, 0.20 * n, 0.74 * n, 0.39 * n);
    upper.lineTo(0.67 * n, 0.34 * n);
    painter.drawPath(upper);
    QPainterPath lower;
    lower.moveTo(0.75 * n, 0.62 * n);
    lower.cubicTo(0.62 * n, 0.82 * n, 0.32 * n, 0.80 * n, 0.26 * n, 0.61 * n);
    lower.lineTo(0.33 * n, 0.66 * n);
    painter.drawPath(lower);
    return pixmap;
}

}  // namespace

QIcon app_icon(int size) {
    return QIcon(app_pixmap(size));
}

QIcon status_icon(const QString& status_name, int size) {
    const double n = size;
    QPixmap pixmap = app_pixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    // 1 px inside the right and bottom edges, so the outline is not clipped.
    const double d = 0.34 * n;
    // At size 64 the badge is 21.76 px wide and starts at 41.24 on both axes.
    const QRectF badge(n - d - 1.0, n - d - 1.0, d, d);
    painter.setPen(QPen(QColor(palette::WINDOW_BACKGROUND), std::max(2.0, 0.04 * n)));
    painter.setBrush(status_color(status_name));
    painter.drawEllipse(badge);

    if (status_name == QLatin1String("error")) {
        QFont font(QStringLiteral("Segoe UI"));
        // Never below 8 points: size 64 gives 12.8, rounded to 13, while size 32 gives 6 and is
        // raised to 8.
        font.setPointSize(std::max(8, static_cast<int>(std::lround(0.2 * n))));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(palette::BADGE_GLYPH));
        painter.drawText(badge, Qt::AlignCenter, QStringLiteral("!"));
    }
    // Painting must be finished before the icon takes over the pixmap.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace kestrune
