/*
 * Turns a task and its momentary status into the texts of one table row, and formats log times and
 * tool tips. The functions keep no state and touch no widgets, so the caller must ask again when
 * the status changes.
 */
#include "app/task_rows.h"

namespace kestrune {

QString _runtime_state_text(TaskRuntimeState state) {
    switch (state) {
        case TaskRuntimeState::ACTIVE:
            return QStringLiteral("Aktiv");
        case TaskRuntimeState::PAUSED:
            return QStringLiteral("Pausiert");
        case TaskRuntimeState::WAITING_FOR_RELEASE:
            return QStringLiteral("Wartet auf Freigabe");
        case TaskRuntimeState::ERROR:
            return QStringLiteral("Fehler");
    }
    return {};
}

// Also used by task_row_texts, so a cell updated during a run reads the same as after a rebuild:
// 42 gives "Läuft (42%)", the last percent sign being plain text.
QString running_status_text(int percent) {
    return QStringLiteral("🔄 Läuft (%1%)").arg(percent);
}

TaskRowTexts task_row_texts(const SyncTask& task, const TaskRowStatus& status) {
    TaskRowTexts row;
    row.name = QString::fromStdString(task.name);
    row.folders = QString::fromStdString(task.source) + QStringLiteral("\n→  ") + QString::fromStdString(task.target);
    row.direction =
        task.direction == SyncDirection::ONE_WAY ? QStringLiteral("Einweg") : QStringLiteral("Bidirektional");
    switch (task.trigger) {
        case TriggerMode::MANUAL:
            row.trigger = QStringLiteral("Manuell");
            break;
        case TriggerMode::REALTIME:
            row.trigger = QStringLiteral("Echtzeit");
            break;
        case TriggerMode::INTERVAL:
            row.trigger = QStringLiteral("Alle %1 Min.").arg(task.interval_minutes);
            break;
    }
    // The order of the cases is the precedence: running, then paused, then queued, then the task's
    // own state. With a global pause, a task at queue position 2 reads as paused, while one
    // neither held nor queued still shows its own state.
    if (status.running) {
        row.status = running_status_text(status.percent);
        // The progress text is appended after arg has run, so a "%1" in a file name is not taken
        // for a marker.
        row.status_tip = QStringLiteral("Wird synchronisiert (%1%)\n").arg(status.percent) + status.progress_text;
    } else if (status.globally_paused && (status.held || status.queue_position > 0)) {
        row.status = QStringLiteral("⏸ Pausiert");
        row.status_tip = QStringLiteral("Aufgabe pausiert – setzt beim Klick auf Fortsetzen fort.");
    } else if (status.queue_position > 0) {
        row.status = QStringLiteral("⏳ In Warteschlange (#%1)").arg(status.queue_position);
        row.status_tip = QStringLiteral("Steht an Position %1 der Warteschlange").arg(status.queue_position);
    } else {
        row.status = _runtime_state_text(status.state);
        row.status_tip = row.status;
    }
    return row;
}

QString log_time_text(const QDateTime& time) {
    return time.toString(QStringLiteral("dd.MM.yyyy  HH:mm:ss"));
}

QString tool_tip_text(const QString& text) {
    if (text.isEmpty()) {
        return text;  // no tool tip at all
    }
    // Only the text is escaped, not the paragraph around it, which has to remain markup.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace kestrune
