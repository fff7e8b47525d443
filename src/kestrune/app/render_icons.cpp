// Build tool: writes the application icon as PNG files in the hicolor layout
// ({folder}/{size}x{size}/apps/kestrune.png), drawn by the same code as the window's icon, so the
// desktop menu shows the icon the program shows. Run with QT_QPA_PLATFORM=offscreen.

#include <cstdlib>
#include <iostream>
#include <string>

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include "app/icons.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: kestrune-render-icons FOLDER SIZE...\n";
        return 64;
    }
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0) {
            std::cerr << "not a size: " << argv[i] << '\n';
            return 64;
        }
        const QString dir = folder + QStringLiteral("/%1x%1/apps").arg(size);
        const QString file = dir + QStringLiteral("/kestrune.png");
        // The icon's pixmap at exactly this size: no device-pixel scaling in between.
        const QPixmap pixmap = kestrune::app_icon(size).pixmap(size, size);
        if (!QDir().mkpath(dir) || pixmap.width() != size || !pixmap.save(file, "PNG")) {
            std::cerr << "cannot write " << file.toStdString() << '\n';
            return 1;
        }
    }
    return 0;
}
