/*
 * Sends each request for a path either to the handler set by set_handler or, if none is set, to
 * Qt's own static dialog, and passes the answer back unchanged.
 */
#include "app/file_dialog.h"

#include <QFileDialog>

namespace kestrune {
namespace {

// The local static is created on first use, so it is ready however early a caller sets a handler.
FileDialog::Handler& handler_slot() {
    static FileDialog::Handler handler;
    return handler;
}

}  // namespace

void FileDialog::set_handler(Handler handler) {
    // Passing an empty handler brings the real dialogs back.
    handler_slot() = std::move(handler);
}

QString FileDialog::open_file(QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
    if (const auto& handler = handler_slot()) {
        return handler(Kind::OPEN_FILE, parent, caption, start, filter);
    }
    return QFileDialog::getOpenFileName(parent, caption, start, filter);
}

QString FileDialog::save_file(QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
    if (const auto& handler = handler_slot()) {
        return handler(Kind::SAVE_FILE, parent, caption, start, filter);
    }
    return QFileDialog::getSaveFileName(parent, caption, start, filter);
}

QString FileDialog::folder(QWidget* parent, const QString& caption, const QString& start) {
    if (const auto& handler = handler_slot()) {
        // Folders have no filter, so the handler gets an empty one.
        return handler(Kind::FOLDER, parent, caption, start, {});
    }
    return QFileDialog::getExistingDirectory(parent, caption, start);
}

}  // namespace kestrune
