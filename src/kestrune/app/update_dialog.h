#pragma once

// The dialog that offers a newer release: its title, the installed and the available version, the
// release notes and what installing does. Accepted only when the user asks for the download in a
// program that can install; everything else rejects it.

#include <QDialog>

#include "core/updater/updater.h"

class QLabel;
class QPushButton;
class QTextBrowser;

namespace kestrune {

class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    UpdateDialog(const QString& current_version, const UpdateInfo& info, bool install_supported,
                 QWidget* parent = nullptr);

    QLabel* title_label = nullptr;
    QLabel* versions_label = nullptr;
    QTextBrowser* notes_browser = nullptr;
    QLabel* notice_label = nullptr;
    QPushButton* later_button = nullptr;
    QPushButton* main_button = nullptr;
};

}  // namespace kestrune
