// The update dialog. The release's title and notes come from the update server: both are shown as
// the plain text they are, so markup in them shows as typed and no link can be followed.

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app/update_dialog.h"

namespace kestrune {
namespace {

QLabel* plain_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

UpdateDialog::UpdateDialog(const QString& current_version, const UpdateInfo& info, bool install_supported,
                           QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("UpdateDialog"));
    setWindowTitle(QStringLiteral("Kestrune-Update"));
    setMinimumWidth(590);
    resize(640, 470);
    const QString version = QString::fromStdString(info.version);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout();
    auto* heading = new QVBoxLayout();
    heading->addWidget(plain_label(QStringLiteral("NEUE VERSION VERFÜGBAR"), "Eyebrow", this));
    title_label = plain_label(QString::fromStdString(info.title), "PageTitle", this);
    title_label->setWordWrap(true);
    heading->addWidget(title_label);
    versions_label = plain_label(QStringLiteral("Installiert: %1   →   Verfügbar: %2").arg(current_version, version),
                                 "versions_label", this);
    versions_label->setProperty("muted", true);
    heading->addWidget(versions_label);
    header->addLayout(heading, 1);
    header->addStretch();
    layout->addLayout(header);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("notes_card"));
    card->setProperty("card", true);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 16, 16, 16);
    card_layout->addWidget(plain_label(QStringLiteral("Versionshinweise"), "notes_heading", card));
    notes_browser = new QTextBrowser(card);
    notes_browser->setObjectName(QStringLiteral("notes_browser"));
    notes_browser->setReadOnly(true);
    notes_browser->setOpenLinks(false);
    notes_browser->setOpenExternalLinks(false);
    notes_browser->setPlainText(QString::fromStdString(info.notes));
    card_layout->addWidget(notes_browser, 1);
    layout->addWidget(card, 1);

    notice_label = plain_label(
        install_supported
            ? QStringLiteral("Kestrune lädt den neuen Windows-Installer herunter, prüft seine SHA-256-Summe und "
                             "startet ihn erst, nachdem die Anwendung vollständig beendet wurde. Aufgaben und "
                             "Einstellungen bleiben erhalten.")
            : QStringLiteral("Die Updateinstallation ist nur in der gebauten Windows-EXE verfügbar."),
        "notice_label", this);
    notice_label->setWordWrap(true);
    notice_label->setProperty("muted", true);
    layout->addWidget(notice_label);

    auto* buttons = new QDialogButtonBox(this);
    buttons->setObjectName(QStringLiteral("buttons"));
    later_button = buttons->addButton(QStringLiteral("Später"), QDialogButtonBox::RejectRole);
    later_button->setObjectName(QStringLiteral("later_button"));
    // Marked before the box takes it: the box polishes its buttons as it lays them out, and a
    // property set after that would not reach the style sheet.
    main_button = new QPushButton(
        install_supported ? QStringLiteral("Herunterladen und installieren") : QStringLiteral("Schließen"), buttons);
    main_button->setObjectName(QStringLiteral("main_button"));
    main_button->setProperty("primary", true);
    buttons->addButton(main_button, QDialogButtonBox::AcceptRole);
    main_button->setDefault(true);
    connect(later_button, &QPushButton::clicked, this, &QDialog::reject);
    // Without the installer nothing can be installed: the main button only closes.
    connect(main_button, &QPushButton::clicked, this, install_supported ? &QDialog::accept : &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace kestrune
