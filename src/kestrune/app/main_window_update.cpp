// The update workflow in the window: manual checks and what a check reports. The automatic checks
// and their timers are still to come.

#include <QDateTime>
#include <QPushButton>
#include <QStyle>

#include "app/main_window.h"
#include "app/message_box.h"
#include "app/update_controller.h"
#include "core/errors.h"
#include "core/version.h"

namespace kestrune {

void MainWindow::_create_updater(const std::shared_ptr<GiteaUpdateService>& service) {
    try {
        updater = service ? new UpdateController(service, this) : new UpdateController(application_version(), this);
        updater->setObjectName(QStringLiteral("updater"));
    } catch (const std::exception& error) {
        // An unusable update source (for example KESTRUNE_UPDATE_URL without HTTPS) must not end
        // the program: it runs without update checks and says why in the log.
        updater = nullptr;
        _updater_error = QString::fromUtf8(error.what());
    }
}

void MainWindow::_check_updates(bool manual) {
    if (!updater) {
        return;
    }
    if (coordinator->is_running()) {
        if (manual) {
            MessageBox::information(
                this, QStringLiteral("Synchronisation läuft"),
                QStringLiteral("Bitte die laufende Synchronisation abschließen lassen und die Updateprüfung erneut "
                               "starten."));
        }
        return;
    }
    _update_dock(0, QStringLiteral("Update wird geprüft …"));
    updater->check(manual);
}

void MainWindow::_on_update_available(const UpdateInfo& info, bool) {
    const QString version = QString::fromStdString(info.version);
    _mark_update_checked();
    _update_dock(100, QStringLiteral("Version %1 ist verfügbar").arg(version));
    _append_log(QStringLiteral("Update"), QStringLiteral("Hinweis"),
                QStringLiteral("Version %1 ist verfügbar.").arg(version));
    _set_update_indicator(info.version);
    _notified_update_version = info.version;
}

void MainWindow::_on_no_update(bool manual) {
    _mark_update_checked();
    _set_update_indicator(std::nullopt);
    _notified_update_version.reset();
    _append_log(QStringLiteral("Update"), QStringLiteral("Erfolg"),
                QStringLiteral("Die installierte Version ist aktuell."));
    if (manual) {
        _update_dock(100, QStringLiteral("Kestrune ist aktuell"));
        MessageBox::information(this, QStringLiteral("Keine Updates"),
                                QStringLiteral("Du verwendest bereits die aktuelle Kestrune-Version."));
    }
}

void MainWindow::_on_update_error(const QString& message, bool manual) {
    _update_dock(0, QStringLiteral("Updateprüfung fehlgeschlagen"));
    _append_log(QStringLiteral("Update"), QStringLiteral("Fehler"), message);
    if (manual) {
        MessageBox::warning(this, QStringLiteral("Update nicht möglich"),
                            message + QStringLiteral("\n\nBitte die Netzwerkverbindung prüfen und anschließend "
                                                     "erneut versuchen."));
    }
}

void MainWindow::_set_update_indicator(const std::optional<std::string>& version) {
    const bool available = version && !version->empty();
    const QString tip =
        available ? QStringLiteral("Kestrune %1 ist verfügbar").arg(QString::fromStdString(*version)) : QString();
    settings_nav_button->setText(available ? QStringLiteral("Einstellungen  •  UPDATE")
                                           : QStringLiteral("Einstellungen"));
    settings_nav_button->setProperty("updateAvailable", available);
    settings_nav_button->setToolTip(tip);
    settings_nav_button->setAccessibleDescription(tip);
    settings_nav_button->style()->unpolish(settings_nav_button);
    settings_nav_button->style()->polish(settings_nav_button);
    settings_nav_button->update();
}

void MainWindow::_mark_update_checked() {
    config.settings.last_update_check =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).toStdString();
    _show_last_update_check();
    try {
        config_store.save(config);
    } catch (const ConfigError& error) {
        _append_log(QStringLiteral("Update"), QStringLiteral("Fehler"), QString::fromUtf8(error.what()));
    }
}

void MainWindow::_update_checks_switched(bool) {
    // The settings page switched the automatic checks on (then one runs at once) or off (then a
    // pending retry is dropped). Nothing to do until the automatic checks and their timers exist.
}

}  // namespace kestrune
