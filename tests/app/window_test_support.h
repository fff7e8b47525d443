#pragma once

// What the window tests share: the message boxes recorded instead of shown, and the end of a window
// a test built.

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include "app/main_window.h"
#include "app/message_box.h"
#include "core/updater/updater.h"
#include "core/version.h"

namespace kestrune::test {

struct Box {
    MessageBox::Icon icon;
    QString title;
    QString text;
};

// Records every box in `boxes` and answers each with what `answer` holds at that moment.
inline void record_boxes(std::vector<Box>& boxes, const QMessageBox::StandardButton& answer) {
    MessageBox::set_handler(
        [&boxes, &answer](MessageBox::Icon icon, QWidget*, const QString& title, const QString& text) {
            boxes.push_back({icon, title, text});
            return answer;
        });
}

// What a real box showed.
struct SeenBox {
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    Qt::TextFormat label_format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// Waits for the modal box, and then until `ready` says so (the event loop turns meanwhile), notes
// what it shows and presses `press` on it.
inline void answer_next_box(QMessageBox::StandardButton press, SeenBox& seen, std::function<bool()> ready = {}) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || (ready && !ready())) {
        QTimer::singleShot(10, qApp, [press, &seen, ready] { answer_next_box(press, seen, ready); });
        return;
    }
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.format = box->textFormat();
    if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        seen.label_format = label->textFormat();
    }
    seen.icon = box->icon();
    seen.default_button = box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
    box->button(press)->click();
}

// An update source where nothing listens: a check, also the automatic one a few seconds after the
// window was built, fails at once without leaving the machine.
inline std::shared_ptr<GiteaUpdateService> unreachable_update_service() {
    return std::make_shared<GiteaUpdateService>(application_version(), "https://127.0.0.1:1");
}

// Stops the window's runs and waits for its workers before destroying it: no worker may report to
// a window that is gone.
inline void close_window(std::unique_ptr<MainWindow>& window) {
    if (window) {
        window->coordinator->stop();
    }
    QThreadPool::globalInstance()->waitForDone();
    window.reset();
    QApplication::processEvents();
}

}  // namespace kestrune::test
