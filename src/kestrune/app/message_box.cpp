#include "app/message_box.h"

namespace kestrune {
namespace {

MessageBox::Handler& handler_slot() {
    static MessageBox::Handler handler;
    return handler;
}

}  // namespace

void MessageBox::set_handler(Handler handler) {
    handler_slot() = std::move(handler);
}

QMessageBox::StandardButton MessageBox::_show(Icon icon, QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons) {
    if (const auto& handler = handler_slot()) {
        return handler(icon, parent, title, text);
    }
    switch (icon) {
        case Icon::INFORMATION:
            return QMessageBox::information(parent, title, text, buttons);
        case Icon::WARNING:
            return QMessageBox::warning(parent, title, text, buttons);
        case Icon::CRITICAL:
            return QMessageBox::critical(parent, title, text, buttons);
        case Icon::QUESTION:
            return QMessageBox::question(parent, title, text, buttons);
    }
    return QMessageBox::NoButton;
}

QMessageBox::StandardButton MessageBox::information(QWidget* parent, const QString& title, const QString& text) {
    return _show(Icon::INFORMATION, parent, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton MessageBox::warning(QWidget* parent, const QString& title, const QString& text) {
    return _show(Icon::WARNING, parent, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton MessageBox::critical(QWidget* parent, const QString& title, const QString& text) {
    return _show(Icon::CRITICAL, parent, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton MessageBox::question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons) {
    return _show(Icon::QUESTION, parent, title, text, buttons);
}

}  // namespace kestrune
