// The update workflow in the window: the automatic checks and their timers, manual checks, what a
// check reports, the update dialog, the hand-off to the installer and what a start after an update
// shows.

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "app/elided_label.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/modal.h"
#include "app/update_controller.h"
#include "app/update_dialog.h"
#include "core/errors.h"
#include "core/version.h"

namespace kestrune {
namespace {

// Drives the update cycle from the window. Timers and user requests both end in _check_updates,
// which hands the check to the controller; the handlers for its outcome then write to the progress
// dock and the log and, where the user should decide or know, open a dialog. The updater pointer
// doubles as a switch: while it is null, no check runs. _update_dialog and
// _notified_update_version keep the same offer from appearing twice. _start_update_timers must
// have run before an automatic check, because that check uses both timers without testing them.
constexpr int FIRST_CHECK_DELAY_MS = 3000;
constexpr int UPDATE_COMPLETED_DELAY_MS = 900;
constexpr int PREVIOUS_ERROR_DELAY_MS = 1000;
constexpr int CLEANUP_DELAY_MS = 3000;
// After an update the old installer may still be held by the installer that just ended.
constexpr int CLEANUP_ATTEMPTS_AFTER_UPDATE = 6;

}  // namespace

// A given service is used as it is, otherwise the controller builds its own from the application
// version. The window is the parent and so owns the controller. After a failure updater stays
// null, which the other methods test before they use it.
void MainWindow::_create_updater(const std::shared_ptr<GiteaUpdateService>& service) {
    try {
        updater = service ? new UpdateController(service, this) : new UpdateController(application_version(), this);
        updater->setObjectName(QStringLiteral("updater"));
    } catch (const std::exception& error) {
        // An unusable update source (for example KESTRUNE_UPDATE_URL without HTTPS) must not end
        // the program: it runs without update checks and says why in the log.
        updater = nullptr;
        // Kept because a manual check shows this text later as the reason why nothing can be
        // checked.
        _updater_error = QString::fromUtf8(error.what());
    }
}

// Asks the service first, so a service passed in with its own version also decides which version
// the dialog and the messages show.
std::string MainWindow::_running_version() const {
    return updater ? updater->service().current_version : application_version();
}

// Sets up the repeating check and the one-time jobs after a start. The short delays put the
// completion notice (900 ms) before an error left by an earlier installation (1000 ms), and both
// before the first check and the cleanup (3000 ms).
void MainWindow::_start_update_timers(bool after_update) {
    update_check_timer = new QTimer(this);
    update_check_timer->setObjectName(QStringLiteral("update_check_timer"));
    update_check_timer->setInterval(UPDATE_CHECK_INTERVAL_MS);
    connect(update_check_timer, &QTimer::timeout, this, &MainWindow::_automatic_update_check);
    update_check_timer->start();

    // Only created here, not started: _automatic_update_check and _on_update_available start it
    // when a check or an offer has to wait.
    update_retry_timer = new QTimer(this);
    update_retry_timer->setObjectName(QStringLiteral("update_retry_timer"));
    update_retry_timer->setSingleShot(true);
    update_retry_timer->setInterval(UPDATE_RETRY_INTERVAL_MS);
    connect(update_retry_timer, &QTimer::timeout, this, &MainWindow::_automatic_update_check);

    QTimer::singleShot(FIRST_CHECK_DELAY_MS, this, &MainWindow::_automatic_update_check);
    QTimer::singleShot(PREVIOUS_ERROR_DELAY_MS, this, &MainWindow::_show_previous_update_error);
    const int attempts = after_update ? CLEANUP_ATTEMPTS_AFTER_UPDATE : 1;
    QTimer::singleShot(CLEANUP_DELAY_MS, this, [this, attempts] { _cleanup_update_installers(attempts); });
    if (after_update) {
        QTimer::singleShot(UPDATE_COMPLETED_DELAY_MS, this, &MainWindow::_show_update_completed);
    }
}

// Gate for checks nobody asked for: the first check, both timers and the settings switch come
// through here. It either checks now, arms the retry timer or does nothing.
void MainWindow::_automatic_update_check() {
    // The setting is read at every call, so the periodic timer can keep running while checks are
    // off. A retry still pending from before is dropped.
    if (!config.settings.check_updates_on_start) {
        update_retry_timer->stop();
        return;
    }
    if (!updater) {
        return;
    }
    // Not during a run or another update action, and not over a dialog the user is busy with:
    // then again in 60 s, until the program is free.
    if (coordinator->is_running() || updater->busy() || QApplication::activeModalWidget()) {
        // Starting an active timer would begin its interval again, so repeated calls could keep
        // pushing the retry back.
        if (!update_retry_timer->isActive()) {
            update_retry_timer->start();
        }
        return;
    }
    update_retry_timer->stop();
    // Restarts the period from this check. Otherwise a check that came late through the retry
    // timer could be followed by the next periodic one shortly after.
    update_check_timer->start(UPDATE_CHECK_INTERVAL_MS);
    _check_updates(false);
}

// The manual flag decides how much the user sees: a manual request is answered with a box when it
// cannot run, an automatic one ends silently. The flag travels on to the controller with the
// check.
void MainWindow::_check_updates(bool manual) {
    if (!updater) {
        // The update actions stay available so that asking explains why nothing can be checked.
        if (manual) {
            MessageBox::warning(this, QStringLiteral("Update nicht möglich"), _updater_error);
        }
        return;
    }
    // The offer is already open, so it is brought to the front instead of being checked for again.
    if (_update_dialog) {
        _update_dialog->raise();
        _update_dialog->activateWindow();
        return;
    }
    // Automatic checks have passed this test already; it is needed for manual ones, which do not
    // go through _automatic_update_check.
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

// Time, log and indicator are updated for every report; only the dialog depends on the tests that
// follow. An accepted dialog leads to the download.
void MainWindow::_on_update_available(const UpdateInfo& info, bool manual) {
    const QString version = QString::fromStdString(info.version);
    _mark_update_checked();
    _update_dock(100, QStringLiteral("Version %1 ist verfügbar").arg(version));
    _append_log(QStringLiteral("Update"), QStringLiteral("Hinweis"),
                QStringLiteral("Version %1 ist verfügbar.").arg(version));
    _set_update_indicator(info.version);
    if (_update_dialog) {
        return;
    }
    // Automatic checks offer a version once per program run. After the user declines 2.1, the next
    // automatic report of 2.1 ends here, while a manual check opens the dialog again.
    if (!manual && _notified_update_version == info.version) {
        return;
    }
    // Must stay ahead of the line that remembers the version: returning before it lets the retry
    // offer the same version again.
    if (!manual && QApplication::activeModalWidget()) {
        // A dialog opened while the check ran: offered once that is closed.
        if (!update_retry_timer->isActive()) {
            update_retry_timer->start();
        }
        return;
    }
    _notified_update_version = info.version;
    UpdateDialog dialog(QString::fromStdString(_running_version()), info, _install_supported, this);
    // Points to a dialog on the stack, so it is valid only while Modal::exec runs. Events are
    // still handled during that time, and _check_updates and this method use the pointer to avoid
    // a second dialog. It is cleared before the download starts.
    _update_dialog = &dialog;
    const int result = Modal::exec(dialog);
    _update_dialog = nullptr;
    if (result == QDialog::Accepted) {
        updater->download(info);
    }
}

void MainWindow::_on_no_update(bool manual) {
    _mark_update_checked();
    _set_update_indicator(std::nullopt);
    // Forgets the last offer, so a version that disappears and later returns is announced again.
    _notified_update_version.reset();
    _append_log(QStringLiteral("Update"), QStringLiteral("Erfolg"),
                QStringLiteral("Die installierte Version ist aktuell."));
    if (manual) {
        _update_dock(100, QStringLiteral("Kestrune ist aktuell"));
        MessageBox::information(this, QStringLiteral("Keine Updates"),
                                QStringLiteral("Du verwendest bereits die aktuelle Kestrune-Version."));
        return;
    }
    // A synchronisation may have started while the check ran; the progress text then belongs to it
    // and is left alone.
    if (!coordinator->is_running()) {
        progress_text->setText(QStringLiteral("Kestrune ist aktuell"));
        QTimer::singleShot(3000, this, &MainWindow::_reset_idle_progress);
    }
}

// A failed check does not count as a check: the stored time, the indicator and the remembered
// version stay as they were. Automatic failures appear only in the dock and the log.
void MainWindow::_on_update_error(const QString& message, bool manual) {
    _update_dock(0, QStringLiteral("Updateprüfung fehlgeschlagen"));
    _append_log(QStringLiteral("Update"), QStringLiteral("Fehler"), message);
    if (manual) {
        MessageBox::warning(this, QStringLiteral("Update nicht möglich"),
                            message + QStringLiteral("\n\nBitte die Netzwerkverbindung prüfen und anschließend "
                                                     "erneut versuchen."));
    }
}

void MainWindow::_install_update(const QString& installer_path, const UpdateInfo& info) {
    // The notice comes first: the hand-off gives up on a program that does not end within its
    // time, so once it is started the program quits at once.
    MessageBox::information(this, QStringLiteral("Update wird installiert"),
                            QStringLiteral("Kestrune wird jetzt geschlossen, aktualisiert und automatisch neu "
                                           "gestartet."));
    try {
        // A launcher set on the window takes the place of the service's own. Without one, the
        // updater must exist here.
        if (_launch_installer) {
            _launch_installer(installer_path.toStdString(), info.version);
        } else {
            updater->service().launch_installer(installer_path.toStdString(), info.version);
        }
    } catch (const std::exception& error) {
        // Passed as manual so that the user gets a box: the notice before has just announced that
        // the program will close, and it now stays open.
        _on_update_error(QString::fromUtf8(error.what()), true);
        return;
    }
    _append_log(QStringLiteral("Update"), QStringLiteral("Erfolg"),
                QStringLiteral("Version %1 wird installiert.").arg(QString::fromStdString(info.version)));
    request_quit();
}

// No value and an empty string both mean that there is no update, which restores the plain button
// text and clears the tool tip.
void MainWindow::_set_update_indicator(const std::optional<std::string>& version) {
    const bool available = version && !version->empty();
    const QString tip =
        available ? QStringLiteral("Kestrune %1 ist verfügbar").arg(QString::fromStdString(*version)) : QString();
    settings_nav_button->setText(available ? QStringLiteral("Einstellungen  •  UPDATE")
                                           : QStringLiteral("Einstellungen"));
    settings_nav_button->setProperty("updateAvailable", available);
    settings_nav_button->setToolTip(tip);
    settings_nav_button->setAccessibleDescription(tip);
    // The style sheet selects on updateAvailable, and Qt does not restyle a widget when a dynamic
    // property changes; polishing it again applies the matching rules.
    settings_nav_button->style()->unpolish(settings_nav_button);
    settings_nav_button->style()->polish(settings_nav_button);
    settings_nav_button->update();
}

void MainWindow::_show_update_completed() {
    const QString message = QStringLiteral("Update abgeschlossen – Kestrune %1 wurde erfolgreich gestartet.")
                                .arg(QString::fromStdString(_running_version()));
    _append_log(QStringLiteral("Update"), QStringLiteral("Erfolg"), message);
    _show_balloon(QStringLiteral("Kestrune aktualisiert"), message, QSystemTrayIcon::Information, 5000);
}

void MainWindow::_show_previous_update_error() {
    if (!updater) {
        return;
    }
    const std::optional<std::string> message = updater->service().take_install_error();
    if (!message) {
        return;
    }
    const QString text = QString::fromStdString(*message);
    _append_log(QStringLiteral("Update"), QStringLiteral("Fehler"), text);
    MessageBox::warning(
        this, QStringLiteral("Update nicht abgeschlossen"),
        QStringLiteral("%1\n\nGestartete Version: %2\nProtokolle: %3")
            .arg(text, QString::fromStdString(_running_version()),
                 QDir::toNativeSeparators(QString::fromStdString(updater->service().update_directory))));
}

// The count includes the current run. Starting with 6, the runs come about 3, 6, 9, 12, 15 and 18
// s after the start and stop early once nothing is pending; starting with 1, there is no repeat.
void MainWindow::_cleanup_update_installers(int attempts) {
    if (!updater) {
        return;
    }
    if (updater->service().cleanup_installers().pending > 0 && attempts > 1) {
        QTimer::singleShot(CLEANUP_DELAY_MS, this, [this, attempts] { _cleanup_update_installers(attempts - 1); });
    }
}

// Stores the local time without an offset. If saving fails, the new time still stands in memory
// and in the window, and the log gets the reason.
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

void MainWindow::_update_checks_switched(bool on) {
    if (on) {
        // Runs from the event loop after this handler has returned. The setting must be on by
        // then, or the check ends at once.
        QTimer::singleShot(0, this, &MainWindow::_automatic_update_check);
    } else {
        update_retry_timer->stop();
    }
}

}  // namespace kestrune
