#pragma once

#include <QWidget>

#include "app/coordinator.h"
#include "core/config_store.h"
#include "core/models.h"

class QLabel;
class QSystemTrayIcon;

namespace kestrune {

// The application window with its notification-area icon and the background coordinator.
// Closing the window only hides it; the tray's "Beenden" stops the coordinator and quits.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow(AppConfig& config, ConfigStore& store, QWidget* parent = nullptr);

    QSystemTrayIcon* tray_icon() const { return _tray_icon; }
    SyncCoordinator* coordinator() const { return _coordinator; }

    // Brings the window to the front (tray "Öffnen" and double click).
    void show_from_tray();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_tray();

    AppConfig& _config;
    ConfigStore& _store;
    QSystemTrayIcon* _tray_icon = nullptr;
    SyncCoordinator* _coordinator = nullptr;
    QLabel* _status_label = nullptr;
};

}  // namespace kestrune
