// The tasks page: the task table, the toolbar commands and the lock banner.

#include <algorithm>
#include <optional>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "app/elided_label.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/modal.h"
#include "app/task_rows.h"
#include "core/errors.h"
#include "core/state_store.h"

namespace kestrune {
namespace {

enum Column { NAME, FOLDERS, DIRECTION, TRIGGER, STATUS, COLUMN_COUNT };

QTableWidgetItem* cell(const QString& text, const QString& tip) {
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(tool_tip_text(tip));
    return item;
}

QPushButton* toolbar_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    return button;
}

}  // namespace

QWidget* MainWindow::_build_tasks_page() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("tasks_page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(14);

    auto* toolbar = new QHBoxLayout();
    auto* add_button = toolbar_button(QStringLiteral("Neue Aufgabe"), "add_task_button", page);
    add_button->setProperty("primary", true);
    connect(add_button, &QPushButton::clicked, this, &MainWindow::_add_task);
    auto* edit_button = toolbar_button(QStringLiteral("Bearbeiten"), "edit_task_button", page);
    connect(edit_button, &QPushButton::clicked, this, &MainWindow::_edit_task);
    auto* delete_button = toolbar_button(QStringLiteral("Löschen"), "delete_task_button", page);
    delete_button->setProperty("danger", true);
    connect(delete_button, &QPushButton::clicked, this, &MainWindow::_delete_task);
    auto* transfer_button = toolbar_button(QStringLiteral("Import / Export"), "transfer_button", page);
    auto* transfer_menu = new QMenu(transfer_button);
    transfer_menu->setObjectName(QStringLiteral("transfer_menu"));
    transfer_menu->addSection(QStringLiteral("Exportieren"));
    connect(transfer_menu->addAction(QStringLiteral("Ausgewählte Aufgabe exportieren …")), &QAction::triggered, this,
            &MainWindow::_export_selected_task);
    connect(transfer_menu->addAction(QStringLiteral("Alle Aufgaben exportieren …")), &QAction::triggered, this,
            &MainWindow::_export_all_tasks);
    transfer_menu->addSection(QStringLiteral("Importieren"));
    connect(transfer_menu->addAction(QStringLiteral("Einzelne Aufgabe laden …")), &QAction::triggered, this,
            &MainWindow::_import_single_task);
    connect(transfer_menu->addAction(QStringLiteral("Alle Aufgaben ersetzen …")), &QAction::triggered, this,
            &MainWindow::_import_all_tasks);
    transfer_button->setMenu(transfer_menu);
    sync_selected_button = toolbar_button(QStringLiteral("Auswahl synchronisieren"), "sync_selected_button", page);
    connect(sync_selected_button, &QPushButton::clicked, this, &MainWindow::_sync_selected);
    for (QPushButton* button : {add_button, edit_button, delete_button, transfer_button}) {
        toolbar->addWidget(button);
    }
    toolbar->addStretch();
    toolbar->addWidget(sync_selected_button);
    layout->addLayout(toolbar);

    task_table = new QTableWidget(0, COLUMN_COUNT, page);
    task_table->setObjectName(QStringLiteral("task_table"));
    task_table->setHorizontalHeaderLabels({QStringLiteral("Aufgabe"), QStringLiteral("Ordnerpaar"),
                                           QStringLiteral("Richtung"), QStringLiteral("Auslösung"),
                                           QStringLiteral("Status")});
    task_table->setAlternatingRowColors(true);
    task_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    task_table->setSelectionMode(QAbstractItemView::SingleSelection);
    task_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    task_table->verticalHeader()->setVisible(false);
    task_table->verticalHeader()->setDefaultSectionSize(58);
    for (int column = 0; column < COLUMN_COUNT; ++column) {
        task_table->horizontalHeader()->setSectionResizeMode(
            column, column == FOLDERS ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    connect(task_table, &QTableWidget::cellDoubleClicked, this, &MainWindow::_edit_task);
    layout->addWidget(task_table, 1);

    lock_banner = new QLabel(page);
    lock_banner->setObjectName(QStringLiteral("LockBanner"));
    lock_banner->setTextFormat(Qt::PlainText);
    lock_banner->setWordWrap(true);
    lock_banner->hide();
    layout->addWidget(lock_banner);
    return page;
}

void MainWindow::_refresh_tasks() {
    task_table->setRowCount(static_cast<int>(config.tasks.size()));
    const auto running = coordinator->running_task_id();
    const auto queue = coordinator->queued_task_ids();
    const auto held = coordinator->paused_task_id();
    const bool paused = config.settings.paused;
    for (int row = 0; row < static_cast<int>(config.tasks.size()); ++row) {
        const SyncTask& task = config.tasks[static_cast<std::size_t>(row)];
        TaskRowStatus status;
        status.running = running == task.id;
        status.held = held == task.id;
        status.globally_paused = paused;
        const auto queued = std::find(queue.begin(), queue.end(), task.id);
        status.queue_position = queued == queue.end() ? 0 : static_cast<int>(queued - queue.begin()) + 1;
        status.percent = progress_bar->value();
        status.progress_text = progress_text->full_text();
        status.state = coordinator->task_state(task.id);
        const TaskRowTexts texts = task_row_texts(task, status);

        QTableWidgetItem* name = cell(texts.name, texts.name);
        name->setData(Qt::UserRole, QString::fromStdString(task.id));
        task_table->setItem(row, NAME, name);
        task_table->setItem(row, FOLDERS, cell(texts.folders, texts.folders));
        task_table->setItem(row, DIRECTION, cell(texts.direction, texts.direction));
        task_table->setItem(row, TRIGGER, cell(texts.trigger, texts.trigger));
        task_table->setItem(row, STATUS, cell(texts.status, texts.status_tip));
    }
}

const SyncTask* MainWindow::_selected_task() const {
    const int row = task_table->currentRow();
    const QTableWidgetItem* item = row < 0 ? nullptr : task_table->item(row, NAME);
    if (!item) {
        return nullptr;
    }
    const std::string id = item->data(Qt::UserRole).toString().toStdString();
    const auto found =
        std::find_if(config.tasks.begin(), config.tasks.end(), [&](const SyncTask& task) { return task.id == id; });
    return found == config.tasks.end() ? nullptr : &*found;
}

bool MainWindow::_require_selection(const SyncTask* task) {
    if (!task) {
        MessageBox::information(this, QStringLiteral("Keine Auswahl"),
                                QStringLiteral("Bitte zuerst eine Aufgabe auswählen."));
    }
    return task != nullptr;
}

void MainWindow::_add_task() {
    TaskDialog dialog(std::nullopt, this);
    if (Modal::exec(dialog) != QDialog::Accepted) {
        return;
    }
    const std::vector<SyncTask> before = config.tasks;
    config.tasks.push_back(dialog.task());
    _persist_or_restore(before, QStringLiteral("Aufgabe angelegt"));
}

void MainWindow::_edit_task() {
    const SyncTask* selected = _selected_task();
    if (!_require_selection(selected)) {
        return;
    }
    // A copy: while the dialog is open, a run, a refresh or an import may change the list.
    const SyncTask original = *selected;
    TaskDialog dialog(original, this);
    if (Modal::exec(dialog) != QDialog::Accepted) {
        return;
    }
    SyncTask edited = dialog.task();
    const auto current = std::find_if(config.tasks.begin(), config.tasks.end(),
                                      [&](const SyncTask& task) { return task.id == original.id; });
    if (current == config.tasks.end()) {
        MessageBox::information(this, QStringLiteral("Aufgabe nicht mehr vorhanden"),
                                QStringLiteral("„%1“ wurde inzwischen entfernt. Die Änderungen werden verworfen.")
                                    .arg(QString::fromStdString(original.name)));
        return;
    }
    // A run that ended meanwhile recorded its time and perhaps files to ignore; saving the
    // dialog's older copy would undo both.
    edited.last_run = current->last_run;
    if (!dialog.ignored_cleared()) {
        edited.ignored_paths.insert(edited.ignored_paths.end(), current->ignored_paths.begin(),
                                    current->ignored_paths.end());
        std::sort(edited.ignored_paths.begin(), edited.ignored_paths.end());
        edited.ignored_paths.erase(std::unique(edited.ignored_paths.begin(), edited.ignored_paths.end()),
                                   edited.ignored_paths.end());
    }
    if (!keeps_sync_state(*current, edited)) {
        try {
            coordinator->engine->state_store()->remove(edited.id);
        } catch (const std::exception& error) {
            MessageBox::critical(this, QStringLiteral("Speicherfehler"),
                                 QStringLiteral("Der Synchronisationsstand von „%1“ konnte nicht zurückgesetzt "
                                                "werden; die Änderungen werden nicht übernommen.\n\n%2")
                                     .arg(QString::fromStdString(original.name), QString::fromUtf8(error.what())));
            return;
        }
    }
    const std::vector<SyncTask> before = config.tasks;
    *current = std::move(edited);
    _persist_or_restore(before, QStringLiteral("Aufgabe aktualisiert"));
}

void MainWindow::_delete_task() {
    const SyncTask* task = _selected_task();
    if (!_require_selection(task)) {
        return;
    }
    const QString name = QString::fromStdString(task->name);
    const auto answer = MessageBox::question(
        this, QStringLiteral("Aufgabe löschen"),
        QStringLiteral("Soll „%1“ wirklich gelöscht werden? Dateien werden dabei nicht entfernt.").arg(name),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        return;
    }
    const std::string id = task->id;
    const std::vector<SyncTask> before = config.tasks;
    std::erase_if(config.tasks, [&](const SyncTask& candidate) { return candidate.id == id; });
    // Through the engine's own store: a second store on the same file would keep a stale copy and
    // write it back with the engine's next change.
    try {
        coordinator->engine->state_store()->remove(id);
    } catch (const std::exception& error) {
        // The deletion stands; a leftover entry is never read again, as ids are not reused.
        const QString message = QStringLiteral("Synchronisationsstand von „%1“ konnte nicht entfernt werden: %2")
                                    .arg(name, QString::fromUtf8(error.what()));
        _append_log(QStringLiteral("Aufgaben"), QStringLiteral("Fehler"), message);
        MessageBox::warning(this, QStringLiteral("Aufgabe löschen"), message);
    }
    _persist_or_restore(before, QStringLiteral("Aufgabe gelöscht"));
}

void MainWindow::_sync_selected() {
    const SyncTask* task = _selected_task();
    if (!_require_selection(task)) {
        return;
    }
    const std::string id = task->id;
    if (config.settings.paused) {
        coordinator->set_paused(false);
    }
    coordinator->enqueue(id);
}

bool MainWindow::_has_pending_sync_work() const {
    return coordinator->is_running() || !coordinator->queued_task_ids().empty();
}

bool MainWindow::_persist_tasks(const QString& message) {
    try {
        config_store.save(config);
    } catch (const ConfigError& error) {
        MessageBox::critical(this, QStringLiteral("Speicherfehler"), QString::fromUtf8(error.what()));
        return false;
    }
    coordinator->refresh_task_states();
    coordinator->rebuild_monitors();
    _refresh_tasks();
    _append_log(QStringLiteral("Aufgaben"), QStringLiteral("Erfolg"), message);
    return true;
}

// A change that could not be saved must not stay live: the next run would use it and the
// coordinator's next save would write it without a word.
void MainWindow::_persist_or_restore(const std::vector<SyncTask>& before, const QString& message) {
    if (!_persist_tasks(message)) {
        config.tasks = before;
        _refresh_tasks();
    }
}

void MainWindow::_set_task_state(const QString&, TaskRuntimeState) {
    _refresh_tasks();
}

void MainWindow::_ask_mass_deletion(const QString& task_id, const std::vector<HeldDeletions>& held) {
    const std::string id = task_id.toStdString();
    const auto task =
        std::find_if(config.tasks.begin(), config.tasks.end(), [&](const SyncTask& each) { return each.id == id; });
    if (task == config.tasks.end()) {
        return;
    }
    // A newer run of the same task replaces the question about an older one.
    const auto waiting = std::find_if(_held_questions.begin(), _held_questions.end(),
                                      [&](const HeldQuestion& question) { return question.task.id == id; });
    if (waiting != _held_questions.end()) {
        *waiting = {*task, held};
    } else {
        _held_questions.push_back({*task, held});
    }
    // While a box is open, runs go on and may hold deletions back too: asked about after it.
    if (_asking_mass_deletion) {
        return;
    }
    _asking_mass_deletion = true;
    while (!_held_questions.empty()) {
        const HeldQuestion question = std::move(_held_questions.front());
        _held_questions.pop_front();
        // One answer for the whole run: a run lifts the limit on all its sides or on none.
        QStringList lines;
        for (const HeldDeletions& side : question.held) {
            lines << QStringLiteral("%1 von %2 Dateien in %3 löschen?")
                         .arg(QString::number(side.count), QString::number(side.files),
                              QString::fromStdString(side.root));
        }
        const auto answer =
            MessageBox::question(this, QStringLiteral("Viele Löschungen"), lines.join(QLatin1Char('\n')),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            continue;
        }
        // The yes was given to these folders: a task deleted or pointed elsewhere meanwhile would
        // delete in others.
        const auto current = std::find_if(config.tasks.begin(), config.tasks.end(),
                                          [&](const SyncTask& each) { return each.id == question.task.id; });
        if (current == config.tasks.end() || !keeps_sync_state(question.task, *current)) {
            _append_log(QString::fromStdString(question.task.name), QStringLiteral("Hinweis"),
                        QStringLiteral("Löschungen nicht ausgeführt: Die Aufgabe wurde inzwischen geändert."));
            continue;
        }
        coordinator->enqueue_allowing_mass_delete(question.task.id, question.held);
    }
    _asking_mass_deletion = false;
}

}  // namespace kestrune
