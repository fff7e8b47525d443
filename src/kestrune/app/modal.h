#pragma once

// Every modal dialog of the program is run through here, so tests can fill it in and answer it
// instead of a user.

#include <functional>

class QDialog;

namespace kestrune {

class Modal {
public:
    // Receives the dialog instead of running it and returns its result (QDialog::Accepted or
    // QDialog::Rejected); it may fill the dialog's inputs and call its slots first.
    using Handler = std::function<int(QDialog& dialog)>;

    static int exec(QDialog& dialog);

    // Test seam: while a handler is set, no dialog is shown.
    static void set_handler(Handler handler);
};

}  // namespace kestrune
