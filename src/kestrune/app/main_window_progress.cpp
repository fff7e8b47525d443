// The progress dock, the status pill with the tray icon, and the lock banner. Progress reports are
// the hot path: they touch only the bar, the text and the running task's status cell.

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include "app/elided_label.h"
#include "app/icons.h"
#include "app/main_window.h"
#include "app/task_rows.h"
#include "app/theme.h"

namespace kestrune {

// Builds the dock once and keeps pointers to its widgets, so later updates only change values. A
// progress report goes to the dock first, then to the table row whose stored id matches the
// coordinator's running task. The dock also acts as storage: the task table's refresh reads
// percent and text back from it. The dock and the tasks page must be built before the update
// functions run, as these use the widgets without a null check.
QWidget* MainWindow::_build_progress_dock() {
    auto* dock = new QWidget(this);
    dock->setObjectName(QStringLiteral("ProgressDock"));
    dock->setAttribute(Qt::WA_StyledBackground, true);
    dock->setFixedHeight(66);
    auto* layout = new QHBoxLayout(dock);
    layout->setContentsMargins(28, 12, 28, 12);

    progress_text = new ElidedLabel(QStringLiteral("Bereit"), dock);
    progress_text->setObjectName(QStringLiteral("progress_text"));
    progress_text->setFixedWidth(PROGRESS_TEXT_WIDTH);
    progress_text->setProperty("muted", true);
    layout->addWidget(progress_text);

    progress_bar = new QProgressBar(dock);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setFixedWidth(PROGRESS_BAR_WIDTH);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setFormat(QStringLiteral("%p %"));
    layout->addWidget(progress_bar);

    dock_pause_button = new QPushButton(QStringLiteral("Pausieren"), dock);
    dock_pause_button->setObjectName(QStringLiteral("DockPauseButton"));
    dock_pause_button->setFixedHeight(34);
    connect(dock_pause_button, &QPushButton::clicked, this, &MainWindow::_toggle_pause);
    layout->addWidget(dock_pause_button);
    layout->addStretch();
    return dock;
}

void MainWindow::_update_dock(int percent, const QString& text) {
    progress_bar->setValue(percent);
    progress_text->setText(text);
}

void MainWindow::_update_progress(int percent, const QString& text) {
    _update_dock(percent, text);
    const auto running = coordinator->running_task_id();
    // With no running task only the dock changes, and no row is touched.
    if (!running) {
        return;
    }
    const QString id = QString::fromStdString(*running);
    for (int row = 0; row < task_table->rowCount(); ++row) {
        const QTableWidgetItem* name = task_table->item(row, 0);
        QTableWidgetItem* status = task_table->item(row, 4);
        // Columns 0 and 4 are NAME and STATUS of the tasks page. The row is found by id, so its
        // position does not matter; a task without a row leaves the table as it is.
        if (name && status && name->data(Qt::UserRole).toString() == id) {
            status->setText(running_status_text(percent));
            status->setToolTip(tool_tip_text(text));
            return;
        }
    }
}

void MainWindow::_reset_idle_progress() {
    // While a task runs or the pause is on, the last text and percentage stay visible.
    if (!coordinator->is_running() && !config.settings.paused) {
        progress_text->setText(QStringLiteral("Bereit"));
        progress_bar->setValue(0);
    }
}

void MainWindow::_set_global_status(const QString& status_name, const QString& text) {
    status_label->setText(text);
    // Other status names get the normal text colour, but the icon still receives the name
    // unchanged.
    const QColor colour = status_name == QLatin1String("active") || status_name == QLatin1String("paused") ||
                                  status_name == QLatin1String("error")
                              ? status_color(status_name)
                              : QColor(palette::TEXT);
    // Pure red, for example, gives "color: #FF0000;".
    status_label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexRgb).toUpper()));
    tray->setIcon(status_icon(status_name));
    tray->setToolTip(QStringLiteral("Kestrune – ") + text);
    _update_pause_action();
}

void MainWindow::_set_lock_message(const QString& message) {
    lock_banner->setText(message);
    // An empty message hides the banner.
    lock_banner->setVisible(!message.isEmpty());
}

}  // namespace kestrune
