#pragma once

// The application's one window and its notification-area icon. One class over files of one prefix:
// main_window.cpp (frame, sidebar, header, tray, wiring, pause, close and quit),
// main_window_tasks.cpp, main_window_log.cpp, main_window_progress.cpp, main_window_settings.cpp,
// main_window_transfer.cpp and main_window_update.cpp.
// Closing the window only hides it; the tray's "Beenden" stops the coordinator and quits.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include "app/coordinator.h"
#include "core/config_store.h"
#include "core/models.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QTimer;

namespace kestrune {

class ElidedLabel;
class GiteaUpdateService;
class UpdateController;
class UpdateDialog;
struct UpdateInfo;

inline constexpr int UPDATE_CHECK_INTERVAL_MS = 1800000;
inline constexpr int UPDATE_RETRY_INTERVAL_MS = 60000;
inline constexpr int PROGRESS_TEXT_WIDTH = 300;
inline constexpr int PROGRESS_BAR_WIDTH = 450;

// What the two pause buttons and the tray entry show, from the settings' pause flag, whether a run
// is going on and whether the queue holds anything.
struct PauseButtonState {
    QString button_text;
    QString tray_text;
    bool enabled;
    bool primary;
};
PauseButtonState pause_button_state(bool paused, bool running, bool queue_empty);

// The task's name as a file name: characters no file system takes become "_", blanks and dots
// leave both ends, at most 80 characters (code points, so no character is cut in half); "Aufgabe"
// when nothing is left.
QString safe_export_name(const QString& name);

// Whether the reconciliation state recorded for `before` still describes `after`: the same folders,
// item type and direction. Judged against a state of other folders, the files of a new target would
// all look deleted there and be deleted on the source.
bool keeps_sync_state(const SyncTask& before, const SyncTask& after);

// The settings page's line about the last successful update check, from the stored local time
// ("2025-03-01T14:05:09"); a stored text that is no such time is shown as it is.
QString last_update_check_text(const std::optional<std::string>& stamp);

// Logged when Windows took the logon start only into the Run key: an elevated program is not
// started from there, so the user learns that autostart may not work.
QString autostart_fallback_warning();

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // What tests replace; by default the real coordinator parts and the update service for the
    // running version.
    struct Options {
        SyncCoordinator::Options coordinator;
        std::shared_ptr<GiteaUpdateService> update_service;
        // Registers or removes the logon start; by default the core's set_autostart. Tests stand
        // in for the Windows registration, which does not run elsewhere.
        std::function<bool(bool enabled)> set_autostart;
        // Whether this program can install an update and how it hands the installer over; by
        // default the update service's. Tests stand in for the Windows hand-off, which does not
        // run elsewhere.
        std::optional<bool> install_supported;
        std::function<void(const std::string& installer_path, const std::string& version)> launch_installer;
        // Whether this start follows an installed update; by default whether the command line
        // holds "--updated".
        std::optional<bool> after_update;
    };

    // Receives every tray balloon instead of the tray (test seam).
    using BalloonHandler =
        std::function<void(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms)>;
    static void set_balloon_handler(BalloonHandler handler);

    MainWindow(AppConfig& config, ConfigStore& config_store, QWidget* parent = nullptr, Options options = {});
    ~MainWindow() override;

    AppConfig& config;
    ConfigStore& config_store;
    SyncCoordinator* coordinator = nullptr;
    // Null when the update source of the environment is unusable: the update actions stay off.
    UpdateController* updater = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QPushButton* settings_nav_button = nullptr;

    void show_from_tray();
    void request_quit();

    // Used by start-up and the later pages as well.
    void _append_log(const QString& action, const QString& level, const QString& detail);
    void _update_progress(int percent, const QString& text);
    // The dock only: progress that is not the running task's (the update workflow).
    void _update_dock(int percent, const QString& text);
    void _show_balloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms);

    // The name chosen in a save dialog with ".json" added when it has no extension at all.
    static QString _json_export_path(const QString& chosen);

    // Update workflow (main_window_update.cpp): what the timers, the controller's signals, the
    // tray and the settings page call.
    void _automatic_update_check();
    void _check_updates(bool manual);
    void _on_update_available(const UpdateInfo& info, bool manual);
    void _on_no_update(bool manual);
    void _on_update_error(const QString& message, bool manual);
    void _install_update(const QString& installer_path, const UpdateInfo& info);
    void _set_update_indicator(const std::optional<std::string>& version);
    void _show_update_completed();
    void _show_previous_update_error();
    void _cleanup_update_installers(int attempts = 1);
    void _mark_update_checked();
    void _update_checks_switched(bool on);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Frame (main_window.cpp).
    void _build_ui();
    QWidget* _build_sidebar();
    QWidget* _build_header();
    void _build_tray();
    void _connect_coordinator();
    void _select_page(int index);
    void _refresh_action_availability();
    void _toggle_pause();
    void _update_pause_action();
    bool _sync_and_update_idle() const;

    // Tasks page (main_window_tasks.cpp).
    QWidget* _build_tasks_page();
    void _refresh_tasks();
    const SyncTask* _selected_task() const;
    void _add_task();
    void _edit_task();
    void _delete_task();
    void _sync_selected();
    bool _has_pending_sync_work() const;
    bool _persist_tasks(const QString& message);
    void _persist_or_restore(const std::vector<SyncTask>& before, const QString& message);
    void _set_task_state(const QString& task_id, TaskRuntimeState state);
    bool _require_selection(const SyncTask* task);
    // Deletions a run the user asked for held back: asks whether to carry them out, one task at a
    // time, and on "Ja" runs the task once more with the limit lifted.
    void _ask_mass_deletion(const QString& task_id, const std::vector<HeldDeletions>& held);

    // Import and export (main_window_transfer.cpp).
    void _export_selected_task();
    void _export_all_tasks();
    void _import_single_task();
    void _import_all_tasks();
    bool _forget_replaced_states(const std::vector<SyncTask>& replaced, const std::vector<SyncTask>& imported);

    // Log page (main_window_log.cpp).
    QWidget* _build_log_page();
    void _schedule_log_scroll();
    void _do_scroll_log();

    // Progress dock, status pill and lock banner (main_window_progress.cpp).
    QWidget* _build_progress_dock();
    void _reset_idle_progress();
    void _set_global_status(const QString& status_name, const QString& text);
    void _set_lock_message(const QString& message);

    // Settings page (main_window_settings.cpp).
    QWidget* _build_settings_page();
    void _save_settings();
    void _show_last_update_check();

    // Update workflow (main_window_update.cpp).
    void _create_updater(const std::shared_ptr<GiteaUpdateService>& service);
    void _start_update_timers(bool after_update);
    std::string _running_version() const;

    bool _allow_close = false;
    // Held deletions waiting for an answer while another question about them is open; the task
    // as it was when its run ended.
    struct HeldQuestion {
        SyncTask task;
        std::vector<HeldDeletions> held;
    };
    std::deque<HeldQuestion> _held_questions;
    bool _asking_mass_deletion = false;
    QTimer* update_check_timer = nullptr;
    QTimer* update_retry_timer = nullptr;
    std::optional<std::string> _notified_update_version;
    // The update dialog while it is open: there is never a second one.
    QPointer<UpdateDialog> _update_dialog;
    QString _updater_error;
    bool _install_supported = false;
    std::function<void(const std::string& installer_path, const std::string& version)> _launch_installer;

    QStackedWidget* stack = nullptr;
    QList<QPushButton*> nav_buttons;
    QLabel* page_title = nullptr;
    ElidedLabel* page_subtitle = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* sync_all_button = nullptr;
    QPushButton* header_pause_button = nullptr;
    QAction* tray_sync_action = nullptr;
    QAction* pause_action = nullptr;
    QAction* tray_update_action = nullptr;

    QTableWidget* task_table = nullptr;
    QPushButton* sync_selected_button = nullptr;
    QLabel* lock_banner = nullptr;

    QTableWidget* log_table = nullptr;
    bool _log_scroll_pending = false;

    ElidedLabel* progress_text = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* dock_pause_button = nullptr;

    QCheckBox* autostart_check = nullptr;
    QComboBox* font_combo = nullptr;
    QSpinBox* font_size_spin = nullptr;
    QComboBox* font_weight_combo = nullptr;
    QSlider* scale_slider = nullptr;
    QLabel* scale_value = nullptr;
    QCheckBox* update_check_box = nullptr;
    QLabel* last_update_check_label = nullptr;
    QPushButton* update_button = nullptr;
    std::function<bool(bool enabled)> _set_autostart;
};

// The text of a task's runtime state in the table.
QString _runtime_state_text(TaskRuntimeState state);

}  // namespace kestrune
