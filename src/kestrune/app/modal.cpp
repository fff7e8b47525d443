/*
 * Runs a dialog modally or, while a handler is set, lets that handler answer it.
 */
#include "app/modal.h"

#include <QDialog>

namespace kestrune {
namespace {

Modal::Handler& handler_slot() {
    static Modal::Handler handler;
    return handler;
}

}  // namespace

void Modal::set_handler(Handler handler) {
    handler_slot() = std::move(handler);
}

int Modal::exec(QDialog& dialog) {
    if (const auto& handler = handler_slot()) {
        const int result = handler(dialog);
        // Keeps dialog.result() in step with the returned value, as after a real exec().
        dialog.setResult(result);
        return result;
    }
    return dialog.exec();
}

}  // namespace kestrune
