#pragma once

// Every file dialog of the program goes through here, so tests can answer them instead of a user.

#include <functional>

#include <QString>

class QWidget;

namespace kestrune {

class FileDialog {
public:
    enum class Kind { OPEN_FILE, SAVE_FILE, FOLDER };

    // Receives every dialog instead of showing it and returns the chosen path, empty for cancel.
    using Handler = std::function<QString(Kind kind, QWidget* parent, const QString& caption, const QString& start,
                                          const QString& filter)>;

    // Each returns the chosen path, or an empty text when the user cancelled.
    static QString open_file(QWidget* parent, const QString& caption, const QString& start, const QString& filter);
    static QString save_file(QWidget* parent, const QString& caption, const QString& start, const QString& filter);
    static QString folder(QWidget* parent, const QString& caption, const QString& start);

    // Test seam: while a handler is set, no dialog is shown.
    static void set_handler(Handler handler);
};

}  // namespace kestrune
