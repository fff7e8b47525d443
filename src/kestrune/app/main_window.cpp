#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/icons.h"
#include "app/theme.h"
#include "core/version.h"

namespace kestrune {

MainWindow::MainWindow(AppConfig& config, ConfigStore& store, QWidget* parent)
    : QWidget(parent), _config(config), _store(store) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Kestrune"));
    setWindowIcon(app_icon());
    resize(960, 640);
    // A plain widget until the frame comes: the theme's window colour is set here, as the style
    // sheet gives it to main windows and dialogs only.
    QPalette window_palette = palette();
    window_palette.setColor(QPalette::Window, QColor(palette::WINDOW_BACKGROUND));
    setPalette(window_palette);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Kestrune %1").arg(QString::fromStdString(application_version())), this);
    label->setObjectName(QStringLiteral("PageTitle"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    _status_label = new QLabel(this);
    _status_label->setObjectName(QStringLiteral("StatusPill"));
    _status_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_status_label);
    _coordinator = new SyncCoordinator(_config, _store, this);
    connect(_coordinator, &SyncCoordinator::overall_status_changed, this,
            [this](const QString& status_name, const QString& text) {
                _status_label->setText(text);
                _tray_icon->setIcon(status_icon(status_name));
            });
    _status_label->setText(QString::fromStdString(_coordinator->current_overall_status().second));
    _build_tray();
}

void MainWindow::_build_tray() {
    _tray_icon = new QSystemTrayIcon(status_icon(QStringLiteral("active")), this);
    _tray_icon->setObjectName(QStringLiteral("TrayIcon"));
    _tray_icon->setToolTip(QStringLiteral("Kestrune"));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("TrayMenu"));
    QAction* open = menu->addAction(QStringLiteral("Öffnen"));
    open->setObjectName(QStringLiteral("TrayOpenAction"));
    connect(open, &QAction::triggered, this, &MainWindow::show_from_tray);
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("Beenden"));
    quit->setObjectName(QStringLiteral("TrayQuitAction"));
    connect(quit, &QAction::triggered, this, [this] {
        _coordinator->stop();
        QApplication::quit();
    });
    _tray_icon->setContextMenu(menu);
    connect(_tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            show_from_tray();
        }
    });
    _tray_icon->show();
}

void MainWindow::show_from_tray() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The program lives on in the notification area.
    event->ignore();
    hide();
}

}  // namespace kestrune
