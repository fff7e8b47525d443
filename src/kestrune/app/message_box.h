#pragma once

// Every message box of the program goes through here, so tests can answer them instead of a user.
// The text is shown as plain text: it often carries names and messages from outside (files, tasks,
// servers), which Qt's static boxes would read as rich text.

#include <functional>

#include <QMessageBox>
#include <QString>

namespace kestrune {

class MessageBox {
public:
    enum class Icon { INFORMATION, WARNING, CRITICAL, QUESTION };

    // Receives every box instead of showing it and returns the button pressed.
    using Handler = std::function<QMessageBox::StandardButton(Icon icon, QWidget* parent, const QString& title,
                                                              const QString& text)>;

    static QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text);
    static QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text);
    static QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text);
    // Without a default button Qt picks one; a confirmation that destroys something names No.
    static QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Yes |
                                                                                       QMessageBox::No,
                                                QMessageBox::StandardButton default_button = QMessageBox::NoButton);

    // Test seam: while a handler is set, no box is shown.
    static void set_handler(Handler handler);

private:
    static QMessageBox::StandardButton _show(Icon icon, QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button);
};

}  // namespace kestrune
