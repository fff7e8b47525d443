// Import and export of tasks through transfer files.

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "app/file_dialog.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "core/state_store.h"
#include "core/sync_engine.h"
#include "core/task_transfer.h"

namespace kestrune {
namespace {

// Moves tasks between config.tasks and JSON files the user picks. Exports work on copies and never
// change the list. Importing one task appends it, while importing all replaces the list and is
// refused as long as a run is active or queued. Replacing goes in a fixed order: read the file,
// ask, check for runs again, forget the states that no longer fit, swap the list, save. If the
// save fails, the old list and pending queue come back.
constexpr int SAFE_NAME_MAX_CODE_POINTS = 80;
const QString JSON_FILTER = QStringLiteral("JSON-Dateien (*.json)");
// Two semicolons separate the filters. Loading also offers all files, so a file with another
// ending can be picked.
const QString OPEN_FILTERS = QStringLiteral("JSON-Dateien (*.json);;Alle Dateien (*)");

// Used for both ends of the name, not just the last characters.
bool is_trimmed_end(char32_t c) {
    return c == U' ' || c == U'.';
}

QString home_file(const QString& name) {
    return QDir::toNativeSeparators(QDir::home().filePath(name));
}

// toStdString yields UTF-8, so umlauts in a path survive.
std::string native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdString();
}

}  // namespace

// Makes a task name usable as a file name. " a:b?. " first becomes " a_b_. " and then, with spaces
// and dots trimmed from both ends, "a_b_". Working on whole code points means that neither the
// replacement nor the cut can split a surrogate pair.
QString safe_export_name(const QString& name) {
    static const QString reserved = QStringLiteral("<>:\"/\\|?*");
    std::u32string code_points = name.toStdU32String();
    for (char32_t& c : code_points) {
        // The test for c < 0x80 must come before the cast to 16 bits. Without it U+1003A would
        // shrink to U+003A, a colon, and be replaced by mistake.
        if (c <= 0x1F || (c < 0x80 && reserved.contains(QChar(static_cast<char16_t>(c))))) {
            c = U'_';
        }
    }
    // For a name such as "..." the forward search stops at the end and the backward one at the
    // beginning. The range would be reversed, so first < last fails and the name counts as empty.
    const auto first = std::find_if_not(code_points.begin(), code_points.end(), is_trimmed_end);
    const auto last = std::find_if_not(code_points.rbegin(), code_points.rend(), is_trimmed_end).base();
    std::u32string safe = first < last ? std::u32string(first, last) : std::u32string();
    if (safe.size() > SAFE_NAME_MAX_CODE_POINTS) {
        safe.resize(SAFE_NAME_MAX_CODE_POINTS);
    }
    // An empty name, or one made of spaces and dots alone, becomes "Aufgabe".
    return safe.empty() ? QStringLiteral("Aufgabe") : QString::fromStdU32String(safe);
}

// Only these four fields decide whether a recorded state still fits, so a renamed task keeps its
// state. Both editing and the full import rely on this rule.
bool keeps_sync_state(const SyncTask& before, const SyncTask& after) {
    return before.source == after.source && before.target == after.target && before.item_type == after.item_type &&
           before.direction == after.direction;
}

QString MainWindow::_json_export_path(const QString& chosen) {
    // "backup" becomes "backup.json", while "backup.txt" stays as chosen because it already has a
    // suffix.
    return QFileInfo(chosen).suffix().isEmpty() ? chosen + QStringLiteral(".json") : chosen;
}

void MainWindow::_export_selected_task() {
    const SyncTask* selected = _selected_task();
    if (!_require_selection(selected)) {
        return;
    }
    // A copy: the list may change while the dialog is open.
    const SyncTask task = *selected;
    const QString name = QString::fromStdString(task.name);
    const QString chosen = FileDialog::save_file(
        this, QStringLiteral("Aufgabe exportieren"),
        home_file(QStringLiteral("Kestrune-") + safe_export_name(name) + QStringLiteral(".json")), JSON_FILTER);
    // An empty path means the dialog was cancelled, which is neither reported nor logged.
    if (chosen.isEmpty()) {
        return;
    }
    const QString path = QDir::toNativeSeparators(_json_export_path(chosen));
    try {
        export_task(native(path), task);
    } catch (const TaskTransferError& error) {
        const QString message = QString::fromUtf8(error.what());
        MessageBox::critical(this, QStringLiteral("Export fehlgeschlagen"), message);
        _append_log(QStringLiteral("Aufgabe exportiert"), QStringLiteral("Fehler"), message);
        return;
    }
    _append_log(QStringLiteral("Aufgabe exportiert"), QStringLiteral("Erfolg"), name + QStringLiteral(": ") + path);
    MessageBox::information(this, QStringLiteral("Export abgeschlossen"),
                            QStringLiteral("Die Aufgabe wurde gespeichert unter:\n") + path);
}

void MainWindow::_export_all_tasks() {
    const QString chosen = FileDialog::save_file(this, QStringLiteral("Alle Aufgaben exportieren"),
                                                 home_file(QStringLiteral("Kestrune-Aufgaben.json")), JSON_FILTER);
    if (chosen.isEmpty()) {
        return;
    }
    const QString path = QDir::toNativeSeparators(_json_export_path(chosen));
    // The copy is taken after the dialog, so it holds the list as it is now, and the number logged
    // below matches what was written.
    const std::vector<SyncTask> tasks = config.tasks;
    try {
        export_tasks(native(path), tasks);
    } catch (const TaskTransferError& error) {
        const QString message = QString::fromUtf8(error.what());
        MessageBox::critical(this, QStringLiteral("Export fehlgeschlagen"), message);
        _append_log(QStringLiteral("Alle Aufgaben exportiert"), QStringLiteral("Fehler"), message);
        return;
    }
    // The path goes in last, so a "%1" inside it stays literal instead of being taken for a
    // placeholder.
    _append_log(QStringLiteral("Alle Aufgaben exportiert"), QStringLiteral("Erfolg"),
                QStringLiteral("%1 Aufgaben: %2").arg(tasks.size()).arg(path));
    MessageBox::information(this, QStringLiteral("Export abgeschlossen"),
                            QStringLiteral("Alle Aufgaben wurden gespeichert unter:\n") + path);
}

void MainWindow::_import_single_task() {
    const QString path = FileDialog::open_file(this, QStringLiteral("Einzelne Aufgabe laden"),
                                               QDir::toNativeSeparators(QDir::homePath()), OPEN_FILTERS);
    if (path.isEmpty()) {
        return;
    }
    SyncTask task;
    try {
        task = import_task(native(path));
    } catch (const TaskTransferError& error) {
        const QString message = QString::fromUtf8(error.what());
        MessageBox::critical(this, QStringLiteral("Import fehlgeschlagen"), message);
        _append_log(QStringLiteral("Aufgabe importiert"), QStringLiteral("Fehler"), message);
        return;
    }
    // Name and id are copied out because the move below empties the task.
    const QString name = QString::fromStdString(task.name);
    const std::string id = task.id;
    config.tasks.push_back(std::move(task));
    if (!_persist_tasks(QStringLiteral("Aufgabe importiert"))) {
        // The undo goes by id instead of a saved list. It relies on the imported id not being in
        // the list already, since erase_if removes every match.
        std::erase_if(config.tasks, [&](const SyncTask& candidate) { return candidate.id == id; });
        _refresh_tasks();
        return;
    }
    MessageBox::information(this, QStringLiteral("Import abgeschlossen"),
                            QStringLiteral("„%1“ wurde als neue Aufgabe hinzugefügt.").arg(name));
}

void MainWindow::_import_all_tasks() {
    // This early check spares the user the dialogs; the one after the question is the one that
    // decides.
    if (_has_pending_sync_work()) {
        MessageBox::information(
            this, QStringLiteral("Synchronisation läuft"),
            QStringLiteral("Alle Aufgaben können erst ersetzt werden, wenn keine Synchronisation läuft oder wartet."));
        return;
    }
    const QString path = FileDialog::open_file(this, QStringLiteral("Alle Aufgaben laden"),
                                               QDir::toNativeSeparators(QDir::homePath()), OPEN_FILTERS);
    if (path.isEmpty()) {
        return;
    }
    std::vector<SyncTask> imported;
    try {
        imported = import_tasks(native(path));
    } catch (const TaskTransferError& error) {
        const QString message = QString::fromUtf8(error.what());
        MessageBox::critical(this, QStringLiteral("Import fehlgeschlagen"), message);
        _append_log(QStringLiteral("Alle Aufgaben importiert"), QStringLiteral("Fehler"), message);
        return;
    }
    const auto answer =
        MessageBox::question(this, QStringLiteral("Alle Aufgaben ersetzen"),
                             QStringLiteral("Die Datei enthält %1 Aufgaben. Damit werden alle %2 vorhandenen "
                                            "Aufgaben ersetzt. Fortfahren?")
                                 .arg(imported.size())
                                 .arg(config.tasks.size()),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        return;
    }
    // The schedule, a realtime event or a retry may have started a run while the dialogs were open.
    if (_has_pending_sync_work()) {
        MessageBox::information(this, QStringLiteral("Synchronisation läuft"),
                                QStringLiteral("Während des Imports wurde eine Synchronisation gestartet. Bitte den "
                                               "Import danach wiederholen."));
        return;
    }
    // Both copies are taken after the last question, so a rollback returns to the state right
    // before the swap.
    const std::vector<SyncTask> before = config.tasks;
    const std::vector<std::string> pending_before = config.settings.pending_queue;
    // On false the failure has already been shown and logged, and the list is still the old one.
    if (!_forget_replaced_states(before, imported)) {
        return;
    }
    // Read before the move, after which the size of imported is no longer reliable.
    const std::size_t count = imported.size();
    // The list object stays the one the coordinator holds.
    config.tasks = std::move(imported);
    // The pending entries belong to the replaced list and must be saved as gone together with it.
    config.settings.pending_queue.clear();
    if (!_persist_tasks(QStringLiteral("Alle Aufgaben importiert"))) {
        // List and pending queue go back together, so the ids in the queue match the tasks again.
        config.tasks = before;
        config.settings.pending_queue = pending_before;
        _refresh_tasks();
        return;
    }
    MessageBox::information(this, QStringLiteral("Import abgeschlossen"),
                            QStringLiteral("%1 Aufgaben wurden geladen.").arg(count));
}

// The file keeps its ids: an older backup may bring the id of a task whose folders have changed
// since, or of one deleted since, and would inherit a state that makes a bidirectional run delete
// files as if they had gone on the other side. Only a state whose task comes back with the same
// folders stays. Done before the list is replaced: a task that loses its state meanwhile merely
// starts afresh, which deletes nothing.
bool MainWindow::_forget_replaced_states(const std::vector<SyncTask>& replaced, const std::vector<SyncTask>& imported) {
    // Starts with the ids of both lists and strikes out those whose state may stay. If A and B are
    // replaced by A unchanged, B with another target and a new C, the set is A, B, C; only A is
    // struck out, so any states of B and C are removed.
    std::set<std::string> ids;
    for (const SyncTask& task : replaced) {
        ids.insert(task.id);
    }
    for (const SyncTask& task : imported) {
        ids.insert(task.id);
    }
    for (const SyncTask& task : imported) {
        const auto current = std::find_if(replaced.begin(), replaced.end(),
                                          [&](const SyncTask& candidate) { return candidate.id == task.id; });
        // Having the same id is not enough; the fields that the state depends on must match too.
        if (current != replaced.end() && keeps_sync_state(*current, task)) {
            ids.erase(task.id);
        }
    }
    const std::shared_ptr<StateStore> store = coordinator->engine->state_store();
    try {
        for (const std::string& id : ids) {
            if (store->contains(id)) {
                store->remove(id);
            }
        }
    } catch (const std::exception& error) {
        // States removed before the error stay removed, but the caller then leaves the task list
        // alone.
        const QString message =
            QStringLiteral(
                "Der Synchronisationsstand der ersetzten Aufgaben konnte nicht zurückgesetzt werden; "
                "die Aufgaben werden nicht ersetzt.\n\n%1")
                .arg(QString::fromUtf8(error.what()));
        MessageBox::critical(this, QStringLiteral("Speicherfehler"), message);
        _append_log(QStringLiteral("Alle Aufgaben importiert"), QStringLiteral("Fehler"), message);
        return false;
    }
    return true;
}

}  // namespace kestrune
