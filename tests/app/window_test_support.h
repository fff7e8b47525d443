#pragma once

// What the window tests share: the message boxes recorded instead of shown, and the end of a window
// a test built.

#include <memory>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QThreadPool>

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
