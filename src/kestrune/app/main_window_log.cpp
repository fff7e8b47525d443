// The log page: entries live in memory only, at most 1000 rows, one scroll per burst.

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/task_rows.h"

namespace kestrune {
namespace {

constexpr int LOG_ROW_LIMIT = 1000;
// Counted from the first entry of a burst; later entries do not extend it, so a steady stream
// still scrolls.
constexpr int LOG_SCROLL_DELAY_MS = 50;

}  // namespace

QWidget* MainWindow::_build_log_page() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("log_page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* clear_button = new QPushButton(QStringLiteral("Ansicht leeren"), page);
    clear_button->setObjectName(QStringLiteral("clear_log_button"));
    // Drops the rows but keeps the columns and their headings.
    connect(clear_button, &QPushButton::clicked, this, [this] { log_table->setRowCount(0); });
    buttons->addWidget(clear_button);
    layout->addLayout(buttons);

    log_table = new QTableWidget(0, 4, page);
    log_table->setObjectName(QStringLiteral("log_table"));
    log_table->setHorizontalHeaderLabels(
        {QStringLiteral("Zeitpunkt"), QStringLiteral("Aktion"), QStringLiteral("Ergebnis"), QStringLiteral("Details")});
    log_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    log_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    log_table->setAlternatingRowColors(true);
    log_table->verticalHeader()->setVisible(false);
    // Details often end in what matters (a program holding a file), so they are shortened inside.
    // One line a row: a wrapped text would be cut after its first line instead.
    log_table->setTextElideMode(Qt::ElideMiddle);
    log_table->setWordWrap(false);
    // The first three columns fit their contents and the details take the remaining width, so it
    // is the details that get shortened in a narrow window.
    for (int column = 0; column < 3; ++column) {
        log_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    log_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    layout->addWidget(log_table, 1);
    return page;
}

// Adds the entry at the bottom, stamped with the time of this call, and drops the oldest row once
// the limit is passed. Needs the table from _build_log_page.
void MainWindow::_append_log(const QString& action, const QString& level, const QString& detail) {
    const int row = log_table->rowCount();
    log_table->insertRow(row);
    const QString texts[] = {log_time_text(QDateTime::currentDateTime()), action, level, detail};
    for (int column = 0; column < 4; ++column) {
        auto* item = new QTableWidgetItem(texts[column]);
        // Built from the full text, as the cell may show only its two ends.
        item->setToolTip(tool_tip_text(texts[column]));
        // The table takes ownership of the item and deletes it with its row.
        log_table->setItem(row, column, item);
    }
    // One removal is enough, as each call adds one row: the 1001st entry pushes out the first.
    if (log_table->rowCount() > LOG_ROW_LIMIT) {
        log_table->removeRow(0);
    }
    _schedule_log_scroll();
}

// Of 20 entries arriving within 50 ms, the first starts the timer and the other 19 return here, so
// the table scrolls once.
void MainWindow::_schedule_log_scroll() {
    if (_log_scroll_pending) {
        return;
    }
    _log_scroll_pending = true;
    QTimer::singleShot(LOG_SCROLL_DELAY_MS, this, &MainWindow::_do_scroll_log);
}

void MainWindow::_do_scroll_log() {
    // Without this reset no later entry could start the timer again.
    _log_scroll_pending = false;
    log_table->scrollToBottom();
}

}  // namespace kestrune
