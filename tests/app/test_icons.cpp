// The drawn icons, checked at the pixels their drawing fixes: the accent square, the white arcs,
// the badge in the status colour, the glyph on the error badge only, and transparent corners.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>

#include "app/icons.h"
#include "app/theme.h"

namespace kestrune {
namespace {

QImage render(const QIcon& icon, int size) {
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_EQ(QList<QSize>{QSize(size, size)}, sizes);
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Pixels whose whole area lies inside the shape that paints them, so antialiasing leaves them exact.
struct Probe {
    double x;  // fractions of the size
    double y;
    QRgb colour;
};

TEST(AppIcon, DrawsTwoWhiteArcsOnTheAccentSquare) {
    const QImage image = render(app_icon(), 64);
    const Probe probes[] = {
        {0.50, 0.50, palette::ACCENT},       // between the arrows
        {0.50, 0.40, palette::ACCENT},       // below the upper arc: it bends up, it is no straight line
        {0.06, 0.50, palette::ACCENT},       // near the left edge, inside the 2 px inset
        {0.25, 0.38, palette::TEXT_BRIGHT},  // upper arc, start
        {0.52, 0.24, palette::TEXT_BRIGHT},  // upper arc, its middle (t = 0.5)
        {0.67, 0.34, palette::TEXT_BRIGHT},  // upper arrowhead's barb
        {0.48, 0.76, palette::TEXT_BRIGHT},  // lower arc, its middle
        {0.33, 0.66, palette::TEXT_BRIGHT},  // lower arrowhead's barb
    };
    for (const Probe& probe : probes) {
        const int x = static_cast<int>(probe.x * 64);
        const int y = static_cast<int>(probe.y * 64);
        EXPECT_EQ(QColor(probe.colour), image.pixelColor(x, y)) << "at " << x << ", " << y;
    }
    // The 2 px inset: the outermost column is empty even halfway down.
    EXPECT_EQ(0, qAlpha(image.pixel(0, 32)));
    EXPECT_EQ(0, qAlpha(image.pixel(1, 32)));
}

struct Badge {
    const char* status;
    QRgb colour;
    bool glyph;
};

class StatusIcon : public ::testing::TestWithParam<Badge> {};

TEST_P(StatusIcon, ShowsTheStatusColourAndOnlyTheErrorGlyph) {
    const Badge& badge = GetParam();
    const int n = 64;
    const QImage image = render(status_icon(QString::fromLatin1(badge.status)), n);
    const double d = 0.34 * n;
    const double centre = n - d / 2 - 1;
    // Left of the centre, clear of the "!" and of the outline.
    EXPECT_EQ(QColor(badge.colour), image.pixelColor(static_cast<int>(centre - 0.25 * d), static_cast<int>(centre)));

    // Dark pixels inside the fill, away from the dark outline, can only be the glyph.
    const double inner = d / 2 - 0.04 * n - 1;
    int dark = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (std::hypot(x + 0.5 - centre, y + 0.5 - centre) < inner && qGray(image.pixel(x, y)) < 0x50) {
                ++dark;
            }
        }
    }
    if (badge.glyph) {
        EXPECT_GT(dark, 5);
    } else {
        EXPECT_EQ(0, dark);
    }
    // The arcs are still there under the badge's icon.
    EXPECT_EQ(QColor(palette::TEXT_BRIGHT), image.pixelColor(16, 24));
}

INSTANTIATE_TEST_SUITE_P(Names, StatusIcon,
                         ::testing::Values(Badge{"active", 0xFF35C77A, false}, Badge{"paused", 0xFFE0525D, false},
                                           Badge{"error", 0xFFF0B84B, true}, Badge{"syncing", 0xFF35C77A, false},
                                           Badge{"", 0xFF35C77A, false}),
                         [](const ::testing::TestParamInfo<Badge>& param_info) {
                             return *param_info.param.status ? std::string(param_info.param.status)
                                                             : std::string("empty");
                         });

class IconSize : public ::testing::TestWithParam<int> {};

TEST_P(IconSize, IsOneSquarePixmapWithTransparentCorners) {
    const int n = GetParam();
    for (const QIcon& icon : {app_icon(n), status_icon(QStringLiteral("error"), n)}) {
        const QImage image = render(icon, n);
        ASSERT_EQ(QSize(n, n), image.size());
        for (const QPoint corner : {QPoint(0, 0), QPoint(n - 1, 0), QPoint(0, n - 1), QPoint(n - 1, n - 1)}) {
            EXPECT_EQ(0, qAlpha(image.pixel(corner))) << n << " px at " << corner.x() << ", " << corner.y();
        }
        EXPECT_EQ(QColor(palette::ACCENT), image.pixelColor(n / 2, n / 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, IconSize, ::testing::Values(16, 32, 64, 256));

TEST(AppIcon, DefaultSizeIs64) {
    EXPECT_EQ(QList<QSize>{QSize(64, 64)}, app_icon().availableSizes());
    EXPECT_EQ(QList<QSize>{QSize(64, 64)}, status_icon(QStringLiteral("paused")).availableSizes());
}

}  // namespace
}  // namespace kestrune
