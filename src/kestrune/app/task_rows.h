#pragma once

// The texts of the window's tables from plain inputs, so they are tested without widgets. QtCore only.

#include <QDateTime>
#include <QString>

#include "core/models.h"

namespace kestrune {

// What the coordinator and the progress dock say about one task at the moment of a rebuild.
struct TaskRowStatus {
    bool running = false;    // the running task
    bool held = false;       // the task a global pause interrupted
    int queue_position = 0;  // 1-based place in the queue; 0 when not queued
    bool globally_paused = false;
    int percent = 0;        // the progress bar's value
    QString progress_text;  // the progress text in full
    TaskRuntimeState state = TaskRuntimeState::ACTIVE;
};

struct TaskRowTexts {
    QString name;
    QString folders;
    QString direction;
    QString trigger;
    QString status;
    QString status_tip;  // plain text; the cell's tool tip is made from it with tool_tip_text
};

QString _runtime_state_text(TaskRuntimeState state);
TaskRowTexts task_row_texts(const SyncTask& task, const TaskRowStatus& status);

// The status cell of the running task while progress reports arrive.
QString running_status_text(int percent);

// The log table's time column: "05.03.2025  14:07:09".
QString log_time_text(const QDateTime& time);

// A tool tip that shows the text as typed. Qt renders a tool tip that looks like markup as rich
// text, where a name such as <a href=…> would become a link; this one is always escaped rich text
// with the line breaks kept.
QString tool_tip_text(const QString& text);

}  // namespace kestrune
