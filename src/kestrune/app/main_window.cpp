#include "app/main_window.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "app/elided_label.h"
#include "app/icons.h"
#include "app/update_controller.h"
#include "app/update_dialog.h"
#include "core/autostart.h"
#include "core/version.h"

namespace kestrune {
namespace {

struct PageTexts {
    const char* title;
    const char* subtitle;
};

constexpr PageTexts PAGES[] = {
    {"Synchronisationsaufgaben", "Lokale Ordner und NAS-Ziele zuverlässig im gleichen Stand halten"},
    {"Aktivitätsprotokoll", "Erfolge, Konflikte und Fehler transparent nachvollziehen"},
    {"Einstellungen", "Darstellung und Windows-Integration anpassen"},
};
constexpr const char* NAV_LABELS[] = {"Aufgaben", "Protokoll", "Einstellungen"};

MainWindow::BalloonHandler& balloon_handler() {
    static MainWindow::BalloonHandler handler;
    return handler;
}

// A property selector of the style sheet only takes effect once the widget is polished anew.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

QLabel* make_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

}  // namespace

PauseButtonState pause_button_state(bool paused, bool running, bool queue_empty) {
    if (paused) {
        return {QStringLiteral("▶ Fortsetzen"), QStringLiteral("Fortsetzen"), true, true};
    }
    if (running || !queue_empty) {
        return {QStringLiteral("⏸ Pausieren"), QStringLiteral("Pausieren"), true, false};
    }
    return {QStringLiteral("Pausieren"), QStringLiteral("Pausieren"), false, false};
}

void MainWindow::set_balloon_handler(BalloonHandler handler) {
    balloon_handler() = std::move(handler);
}

MainWindow::MainWindow(AppConfig& live_config, ConfigStore& store, QWidget* parent, Options options)
    : QMainWindow(parent),
      config(live_config),
      config_store(store),
      _set_autostart(options.set_autostart ? std::move(options.set_autostart) : set_autostart) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Kestrune"));
    setWindowIcon(app_icon());
    setMinimumSize(1040, 680);
    resize(1220, 800);

    coordinator = new SyncCoordinator(config, config_store, this, std::move(options.coordinator));
    coordinator->setObjectName(QStringLiteral("coordinator"));
    _create_updater(options.update_service);
    _install_supported = options.install_supported.value_or(GiteaUpdateService::install_supported());
    _launch_installer = std::move(options.launch_installer);

    _build_ui();
    _build_tray();
    _connect_coordinator();
    // What the coordinator reported while it was being built reached nothing; a realtime watch
    // that failed at start would leave "Fehler" with no word in the log. Building the watches
    // anew reports it again, now to the log.
    const bool watch_failed = std::any_of(config.tasks.begin(), config.tasks.end(), [this](const SyncTask& task) {
        return coordinator->task_state(task.id) == TaskRuntimeState::ERROR;
    });
    if (watch_failed) {
        coordinator->rebuild_monitors();
    }
    _refresh_tasks();
    const auto [status_name, status_text] = coordinator->current_overall_status();
    _set_global_status(QString::fromStdString(status_name), QString::fromStdString(status_text));
    if (!_updater_error.isEmpty()) {
        _append_log(QStringLiteral("Update"), QStringLiteral("Fehler"), _updater_error);
    }
    _start_update_timers(
        options.after_update.value_or(QCoreApplication::arguments().contains(QStringLiteral("--updated"))));
}

MainWindow::~MainWindow() = default;

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_build_sidebar());

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_header());
    stack = new QStackedWidget(central);
    stack->setObjectName(QStringLiteral("stack"));
    stack->addWidget(_build_tasks_page());
    stack->addWidget(_build_log_page());
    stack->addWidget(_build_settings_page());
    column->addWidget(stack, 1);
    column->addWidget(_build_progress_dock());
    row->addLayout(column, 1);
    setCentralWidget(central);
}

QWidget* MainWindow::_build_sidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("Sidebar"));
    // A plain QWidget paints a style sheet background only with this attribute.
    sidebar->setAttribute(Qt::WA_StyledBackground, true);
    sidebar->setFixedWidth(226);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(18, 22, 18, 18);
    layout->setSpacing(8);
    layout->addWidget(make_label(QStringLiteral("DATEISYNCHRONISATION"), "Eyebrow", sidebar));
    layout->addWidget(make_label(QStringLiteral("Kestrune"), "Brand", sidebar));
    layout->addSpacing(28);
    for (int index = 0; index < 3; ++index) {
        auto* button = new QPushButton(QString::fromUtf8(NAV_LABELS[index]), sidebar);
        button->setObjectName(QStringLiteral("nav_button_%1").arg(index));
        button->setProperty("nav", true);
        button->setCheckable(true);
        button->setChecked(index == 0);
        button->setMinimumHeight(42);
        connect(button, &QPushButton::clicked, this, [this, index] { _select_page(index); });
        layout->addWidget(button);
        nav_buttons.append(button);
    }
    settings_nav_button = nav_buttons[2];
    settings_nav_button->setObjectName(QStringLiteral("settings_nav_button"));
    layout->addStretch();
    auto* version = new QLabel(
        QStringLiteral("Version %1\nby Ostrivel").arg(QString::fromStdString(application_version())), sidebar);
    version->setObjectName(QStringLiteral("version_label"));
    version->setProperty("muted", true);
    layout->addWidget(version);
    return sidebar;
}

QWidget* MainWindow::_build_header() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("Header"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setFixedHeight(82);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(28, 0, 28, 0);

    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    page_title = make_label(QString::fromUtf8(PAGES[0].title), "PageTitle", header);
    // Shortened rather than cut off where a wide font leaves the header short of room.
    page_subtitle = new ElidedLabel(QString::fromUtf8(PAGES[0].subtitle), header);
    page_subtitle->setObjectName(QStringLiteral("PageSubtitle"));
    // Both lines together in the middle of the header's height, not spread over it.
    titles->addStretch();
    titles->addWidget(page_title);
    titles->addWidget(page_subtitle);
    titles->addStretch();
    layout->addLayout(titles);
    layout->addStretch();

    status_label = make_label(QStringLiteral("Bereit"), "StatusPill", header);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addWidget(status_label, 0, Qt::AlignVCenter);

    sync_all_button = new QPushButton(QStringLiteral("Alle jetzt synchronisieren"), header);
    sync_all_button->setObjectName(QStringLiteral("sync_all_button"));
    sync_all_button->setProperty("primary", true);
    connect(sync_all_button, &QPushButton::clicked, coordinator, &SyncCoordinator::enqueue_all);
    layout->addWidget(sync_all_button, 0, Qt::AlignVCenter);

    header_pause_button = new QPushButton(QStringLiteral("Pausieren"), header);
    header_pause_button->setObjectName(QStringLiteral("header_pause_button"));
    connect(header_pause_button, &QPushButton::clicked, this, &MainWindow::_toggle_pause);
    layout->addWidget(header_pause_button, 0, Qt::AlignVCenter);
    return header;
}

void MainWindow::_build_tray() {
    tray = new QSystemTrayIcon(status_icon(QStringLiteral("active")), this);
    tray->setObjectName(QStringLiteral("tray"));
    tray->setToolTip(QStringLiteral("Kestrune – Bereit"));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tray_menu"));
    auto add = [menu](const QString& text, const char* object_name) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(object_name));
        return action;
    };
    connect(add(QStringLiteral("Öffnen"), "tray_open_action"), &QAction::triggered, this, &MainWindow::show_from_tray);
    tray_sync_action = add(QStringLiteral("Sync jetzt"), "tray_sync_action");
    connect(tray_sync_action, &QAction::triggered, coordinator, &SyncCoordinator::enqueue_all);
    pause_action = add(QStringLiteral("Pausieren"), "pause_action");
    connect(pause_action, &QAction::triggered, this, &MainWindow::_toggle_pause);
    tray_update_action = add(QStringLiteral("Nach Updates suchen"), "tray_update_action");
    connect(tray_update_action, &QAction::triggered, this, [this] { _check_updates(true); });
    menu->addSeparator();
    connect(add(QStringLiteral("Beenden"), "tray_quit_action"), &QAction::triggered, this, &MainWindow::request_quit);
    tray->setContextMenu(menu);
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            show_from_tray();
        }
    });
    tray->show();
    _update_pause_action();
}

void MainWindow::_connect_coordinator() {
    connect(coordinator, &SyncCoordinator::progress_changed, this, &MainWindow::_update_progress);
    connect(coordinator, &SyncCoordinator::log_created, this, &MainWindow::_append_log);
    connect(coordinator, &SyncCoordinator::overall_status_changed, this, &MainWindow::_set_global_status);
    connect(coordinator, &SyncCoordinator::task_state_changed, this, &MainWindow::_set_task_state);
    connect(coordinator, &SyncCoordinator::lock_changed, this, &MainWindow::_set_lock_message);
    // A task queued behind a running one changes no task state, yet its row must say so.
    connect(coordinator, &SyncCoordinator::queue_changed, this, &MainWindow::_refresh_tasks);
    connect(coordinator, &SyncCoordinator::idle_changed, this, &MainWindow::_refresh_action_availability);
    // Queued: the question waits for an answer, and the coordinator's report is not held up by it.
    connect(coordinator, &SyncCoordinator::mass_deletion_held, this, &MainWindow::_ask_mass_deletion,
            Qt::QueuedConnection);
    // A run can end while the global pause holds queued tasks: then no idle report comes, and the
    // controls would stay off with nothing running.
    connect(coordinator, &SyncCoordinator::overall_status_changed, this, &MainWindow::_refresh_action_availability);
    if (updater) {
        connect(updater, &UpdateController::update_available, this, &MainWindow::_on_update_available);
        connect(updater, &UpdateController::no_update, this, &MainWindow::_on_no_update);
        connect(updater, &UpdateController::error, this, &MainWindow::_on_update_error);
        connect(updater, &UpdateController::install_ready, this, &MainWindow::_install_update);
        // A download's percent is not the running task's.
        connect(updater, &UpdateController::progress, this, &MainWindow::_update_dock);
        connect(updater, &UpdateController::busy_changed, this, &MainWindow::_refresh_action_availability);
    }
}

void MainWindow::_select_page(int index) {
    stack->setCurrentIndex(index);
    page_title->setText(QString::fromUtf8(PAGES[index].title));
    page_subtitle->setText(QString::fromUtf8(PAGES[index].subtitle));
    for (int position = 0; position < nav_buttons.size(); ++position) {
        nav_buttons[position]->setChecked(position == index);
    }
}

bool MainWindow::_sync_and_update_idle() const {
    return !(updater && updater->busy()) && !coordinator->is_running();
}

void MainWindow::_refresh_action_availability() {
    const bool idle = _sync_and_update_idle();
    sync_all_button->setEnabled(idle);
    sync_selected_button->setEnabled(idle);
    tray_sync_action->setEnabled(idle);
    tray_update_action->setEnabled(idle);
    update_button->setEnabled(idle);
    _update_pause_action();
    _refresh_tasks();
}

void MainWindow::_toggle_pause() {
    coordinator->set_paused(!config.settings.paused);
    _update_pause_action();
}

void MainWindow::_update_pause_action() {
    const PauseButtonState state =
        pause_button_state(config.settings.paused, coordinator->is_running(), coordinator->queued_task_ids().empty());
    pause_action->setText(state.tray_text);
    pause_action->setEnabled(state.enabled);
    for (QPushButton* button : {header_pause_button, dock_pause_button}) {
        button->setText(state.button_text);
        button->setEnabled(state.enabled);
        button->setProperty("primary", state.primary);
        repolish(button);
    }
}

void MainWindow::show_from_tray() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::_show_balloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms) {
    if (balloon_handler()) {
        balloon_handler()(title, text, icon, ms);
        return;
    }
    tray->showMessage(title, text, icon, ms);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_allow_close) {
        event->accept();
        return;
    }
    event->ignore();
    hide();
    _show_balloon(QStringLiteral("Kestrune minimiert"), QStringLiteral("Kestrune bleibt im Infobereich aktiv."),
                  QSystemTrayIcon::Information, 2500);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Out of the taskbar: the window comes back from the tray only.
        QApplication::processEvents();
        hide();
    }
}

void MainWindow::request_quit() {
    _allow_close = true;
    coordinator->stop();
    tray->hide();
    QApplication::quit();
}

}  // namespace kestrune
