// The settings page: autostart, font, size, weight and scale of the interface, automatic update
// checks. Applying saves them and re-themes every open window at once.

#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "app/main_window.h"
#include "app/message_box.h"
#include "app/task_rows.h"
#include "app/theme.h"
#include "core/version.h"

namespace kestrune {
namespace {

QFrame* make_card(QWidget* parent, int spacing) {
    auto* card = new QFrame(parent);
    card->setProperty("card", true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(spacing);
    return card;
}

QLabel* make_muted_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setProperty("muted", true);
    return label;
}

QString scale_text(int value) {
    return QStringLiteral("%1 %").arg(value);
}

// The entry for the saved family: the family itself when it is installed, else the one Qt shows
// in its place. The first entry instead would put the whole window in whatever family sorts first
// as soon as anything else on the page is applied, since the default family exists on no Linux and
// on no Windows 10.
int font_index(const QComboBox& combo, const AppSettings& settings) {
    for (const QString& family :
         {QString::fromStdString(settings.font_family), QFontInfo(theme_font(settings)).family()}) {
        const int index = combo.findText(family, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0) {
            return index;
        }
    }
    return 0;
}

}  // namespace

QString last_update_check_text(const std::optional<std::string>& stamp) {
    if (!stamp) {
        return QStringLiteral("Letzte erfolgreiche Updateprüfung: noch keine");
    }
    const QString text = QString::fromStdString(*stamp);
    const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
    return QStringLiteral("Letzte erfolgreiche Updateprüfung: ") + (when.isValid() ? log_time_text(when) : text);
}

QString autostart_fallback_warning() {
    return QStringLiteral(
        "Die geplante Aufgabe für den Autostart konnte nicht angelegt werden; Kestrune steht nur im "
        "Run-Schlüssel. Von dort startet Windows Programme mit Administratorrechten nicht, daher startet "
        "Kestrune bei der Anmeldung möglicherweise nicht.");
}

QWidget* MainWindow::_build_settings_page() {
    const AppSettings& settings = config.settings;
    // Large fonts at a large scale make the cards taller than the window: they scroll then,
    // instead of being squeezed until their texts are cut.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settings_page"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("settings_content"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(16);

    QFrame* appearance = make_card(page, 16);
    appearance->setObjectName(QStringLiteral("appearance_card"));
    auto* appearance_layout = static_cast<QVBoxLayout*>(appearance->layout());
    auto* appearance_title = new QLabel(QStringLiteral("Darstellung und Systemstart"), appearance);
    appearance_title->setObjectName(QStringLiteral("PageTitle"));
    appearance_layout->addWidget(appearance_title);

    autostart_check = new QCheckBox(QStringLiteral("Kestrune mit Windows starten"), appearance);
    autostart_check->setObjectName(QStringLiteral("autostart_check"));
    autostart_check->setChecked(settings.autostart);
    appearance_layout->addWidget(autostart_check);
    appearance_layout->addSpacing(6);

    auto* font_row = new QHBoxLayout();
    font_row->addWidget(new QLabel(QStringLiteral("Schriftart"), appearance));
    font_combo = new QComboBox(appearance);
    font_combo->setObjectName(QStringLiteral("font_combo"));
    font_combo->addItems(QFontDatabase::families());
    // Sized by the room it gets, not by the longest family name installed.
    font_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    font_combo->setMinimumContentsLength(12);
    font_combo->setCurrentIndex(font_index(*font_combo, settings));
    font_row->addWidget(font_combo, 1);
    font_row->addWidget(new QLabel(QStringLiteral("Größe"), appearance));
    font_size_spin = new QSpinBox(appearance);
    font_size_spin->setObjectName(QStringLiteral("font_size_spin"));
    font_size_spin->setRange(8, 18);
    font_size_spin->setValue(settings.font_size);
    font_row->addWidget(font_size_spin);
    font_row->addWidget(new QLabel(QStringLiteral("Schnitt"), appearance));
    font_weight_combo = new QComboBox(appearance);
    font_weight_combo->setObjectName(QStringLiteral("font_weight_combo"));
    font_weight_combo->addItem(QStringLiteral("Regulär"), QStringLiteral("regular"));
    font_weight_combo->addItem(QStringLiteral("Fett"), QStringLiteral("bold"));
    font_weight_combo->setCurrentIndex(settings.font_weight == "bold" ? 1 : 0);
    font_row->addWidget(font_weight_combo);
    appearance_layout->addLayout(font_row);

    auto* scale_row = new QHBoxLayout();
    scale_row->addWidget(new QLabel(QStringLiteral("UI-Skalierung"), appearance));
    scale_slider = new QSlider(Qt::Horizontal, appearance);
    scale_slider->setObjectName(QStringLiteral("scale_slider"));
    scale_slider->setRange(80, 150);
    scale_slider->setValue(settings.ui_scale);
    scale_row->addWidget(scale_slider, 1);
    scale_value = new QLabel(scale_text(scale_slider->value()), appearance);
    scale_value->setObjectName(QStringLiteral("scale_value"));
    scale_value->setMinimumWidth(52);
    // Only the label follows the slider; the interface changes when the settings are applied.
    connect(scale_slider, &QSlider::valueChanged, scale_value,
            [this](int value) { scale_value->setText(scale_text(value)); });
    scale_row->addWidget(scale_value);
    appearance_layout->addLayout(scale_row);

    QLabel* appearance_hint = make_muted_label(
        QStringLiteral("Änderungen an Schrift und Skalierung werden sofort angewendet und lokal gespeichert."),
        "appearance_hint", appearance);
    // Wrapped like the other hint, so a large font never makes the page wider than the window.
    appearance_hint->setWordWrap(true);
    appearance_layout->addWidget(appearance_hint);
    auto* save_row = new QHBoxLayout();
    save_row->addStretch();
    auto* save_button = new QPushButton(QStringLiteral("Einstellungen übernehmen"), appearance);
    save_button->setObjectName(QStringLiteral("save_settings_button"));
    save_button->setProperty("primary", true);
    connect(save_button, &QPushButton::clicked, this, &MainWindow::_save_settings);
    save_row->addWidget(save_button);
    appearance_layout->addLayout(save_row);
    layout->addWidget(appearance);

    QFrame* updates = make_card(page, 12);
    updates->setObjectName(QStringLiteral("updates_card"));
    auto* updates_layout = static_cast<QVBoxLayout*>(updates->layout());
    auto* updates_title = new QLabel(QStringLiteral("Programmupdates"), updates);
    updates_title->setObjectName(QStringLiteral("PageTitle"));
    updates_layout->addWidget(updates_title);
    updates_layout->addWidget(
        make_muted_label(QStringLiteral("Installierte Version: %1").arg(QString::fromStdString(application_version())),
                         "installed_version_label", updates));
    // A stored time stamp is text from a file: shown as plain text.
    last_update_check_label = make_muted_label(QString(), "last_update_check_label", updates);
    last_update_check_label->setTextFormat(Qt::PlainText);
    updates_layout->addWidget(last_update_check_label);
    _show_last_update_check();
    update_check_box =
        new QCheckBox(QStringLiteral("Beim Start und danach alle 30 Minuten automatisch nach Updates suchen"), updates);
    update_check_box->setObjectName(QStringLiteral("update_check_box"));
    update_check_box->setChecked(settings.check_updates_on_start);
    updates_layout->addWidget(update_check_box);
    QLabel* source_hint = make_muted_label(
        QStringLiteral("Updates werden ausschließlich aus den öffentlichen Releases des Kestrune-Gitea-Repositories "
                       "geladen und vor der Installation per SHA-256 geprüft."),
        "update_source_hint", updates);
    source_hint->setWordWrap(true);
    updates_layout->addWidget(source_hint);
    auto* update_row = new QHBoxLayout();
    update_row->addStretch();
    update_button = new QPushButton(QStringLiteral("Nach Updates suchen"), updates);
    update_button->setObjectName(QStringLiteral("update_button"));
    connect(update_button, &QPushButton::clicked, this, [this] { _check_updates(true); });
    update_row->addWidget(update_button);
    updates_layout->addLayout(update_row);
    layout->addWidget(updates);

    layout->addStretch();
    scroll->setWidget(page);
    // The window's background shows through, as on the other pages.
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    return scroll;
}

void MainWindow::_show_last_update_check() {
    last_update_check_label->setText(last_update_check_text(config.settings.last_update_check));
}

void MainWindow::_save_settings() {
    AppSettings& settings = config.settings;
    const bool previous_autostart = settings.autostart;
    const bool previous_update_checks = settings.check_updates_on_start;

    settings.autostart = autostart_check->isChecked();
    settings.font_family = font_combo->currentText().toStdString();
    settings.font_size = font_size_spin->value();
    settings.font_weight = font_weight_combo->currentData().toString().toStdString();
    settings.ui_scale = scale_slider->value();
    settings.check_updates_on_start = update_check_box->isChecked();
    settings.validate();

    bool registered = true;
    bool registration_changed = false;
    std::optional<QString> failure;
    try {
        if (settings.autostart != previous_autostart) {
            registered = _set_autostart(settings.autostart);
            registration_changed = true;
        }
        config_store.save(config);
    } catch (const std::exception& error) {  // ConfigError from the save, OsError from the registration
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        // Setting and registration agree again before the box opens: while it is open the
        // coordinator may save the configuration, and a registration left behind would start the
        // program at logon while the setting says off (and unticking later would change nothing).
        settings.autostart = previous_autostart;
        if (registration_changed) {
            try {
                _set_autostart(previous_autostart);
            } catch (const std::exception& error) {
                _append_log(
                    QStringLiteral("Einstellungen"), QStringLiteral("Fehler"),
                    QStringLiteral("Autostart konnte nicht zurückgesetzt werden: ") + QString::fromUtf8(error.what()));
            }
        }
        MessageBox::critical(this, QStringLiteral("Einstellungen konnten nicht gespeichert werden"), *failure);
        return;
    }

    apply_theme(*qApp, settings);
    _append_log(QStringLiteral("Einstellungen"), QStringLiteral("Erfolg"),
                QStringLiteral("Darstellung und Systemstart wurden übernommen."));
    if (registration_changed && settings.autostart && !registered) {
        _append_log(QStringLiteral("Einstellungen"), QStringLiteral("Warnung"), autostart_fallback_warning());
    }
    if (settings.check_updates_on_start != previous_update_checks) {
        _update_checks_switched(settings.check_updates_on_start);
    }
}

}  // namespace kestrune
