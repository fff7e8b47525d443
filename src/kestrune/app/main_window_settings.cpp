// The settings page. Its controls come with their own change; the frame already shows the page.

#include <QVBoxLayout>
#include <QWidget>

#include "app/main_window.h"

namespace kestrune {

QWidget* MainWindow::_build_settings_page() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("settings_page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->addStretch();
    return page;
}

}  // namespace kestrune
