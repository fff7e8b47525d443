/*
 * Shows the program's message boxes. The public functions fix the icon and, except for questions,
 * the buttons, and all of them end in _show, which asks the installed handler or runs a real
 * QMessageBox. The handler sits in one slot for the whole process, so it answers every box until
 * it is replaced.
 */
#include "app/message_box.h"

namespace kestrune {
namespace {

MessageBox::Handler& handler_slot() {
    // Built on first use, so the slot is ready whenever set_handler is called, even during static
    // initialisation.
    static MessageBox::Handler handler;
    return handler;
}

QMessageBox::Icon native_icon(MessageBox::Icon icon) {
    switch (icon) {
        case MessageBox::Icon::INFORMATION:
            return QMessageBox::Information;
        case MessageBox::Icon::WARNING:
            return QMessageBox::Warning;
        case MessageBox::Icon::CRITICAL:
            return QMessageBox::Critical;
        case MessageBox::Icon::QUESTION:
            return QMessageBox::Question;
    }
    // Reached only by a value outside the enumeration; the box then has no icon.
    return QMessageBox::NoIcon;
}

}  // namespace

// An empty handler brings the real boxes back, since _show tests the slot before each box.
void MessageBox::set_handler(Handler handler) {
    handler_slot() = std::move(handler);
}

QMessageBox::StandardButton MessageBox::_show(Icon icon, QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button) {
    // The handler is called through a reference to the slot, so it must not replace itself while
    // it runs. It is not told the buttons, and its answer is returned unchecked: it has to name
    // one the caller expects.
    if (const auto& handler = handler_slot()) {
        return handler(icon, parent, title, text);
    }
    QMessageBox box(native_icon(icon), title, text, buttons, parent);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
    }
    // With standard buttons only, exec() answers the button pressed.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Ok is the only button, so callers can ignore the answer.
QMessageBox::StandardButton MessageBox::information(QWidget* parent, const QString& title, const QString& text) {
    return _show(Icon::INFORMATION, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

QMessageBox::StandardButton MessageBox::warning(QWidget* parent, const QString& title, const QString& text) {
    return _show(Icon::WARNING, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

QMessageBox::StandardButton MessageBox::critical(QWidget* parent, const QString& title, const QString& text) {
    return _show(Icon::CRITICAL, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

QMessageBox::StandardButton MessageBox::question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton default_button) {
    return _show(Icon::QUESTION, parent, title, text, buttons, default_button);
}

}  // namespace kestrune
