// The task dialog and its path field.

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "app/file_dialog.h"
#include "app/message_box.h"
#include "app/modal.h"
#include "core/errors.h"

namespace kestrune {
namespace {

// Each entry is a UTF-8 label plus an enum value cast to int, stored as the item's data. Reading
// and selecting go through that value, so labels can be reworded or reordered without touching
// them. The first entry becomes current as soon as it is added, so the order of the list decides
// the default of a new task.
QComboBox* make_combo(const char* object_name, std::initializer_list<std::pair<const char*, int>> entries,
                      QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::fromLatin1(object_name));
    for (const auto& [text, value] : entries) {
        combo->addItem(QString::fromUtf8(text), value);
    }
    return combo;
}

// The caller must name the enum the combo was filled with: the item data is a bare int and nothing
// checks the match. A combo without a current item would yield the value 0.
template <typename Enum>
Enum combo_value(const QComboBox* combo) {
    return static_cast<Enum>(combo->currentData().toInt());
}

QFormLayout* make_form(QWidget* page) {
    auto* form = new QFormLayout(page);
    form->setContentsMargins(18, 18, 18, 18);
    form->setHorizontalSpacing(18);
    form->setVerticalSpacing(14);
    return form;
}

// The text is plain, so characters such as < are shown as they are and not read as markup.
QLabel* muted_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    // A dynamic property, which a style sheet can match with a selector such as
    // QLabel[muted="true"].
    label->setProperty("muted", true);
    return label;
}

}  // namespace

// The path can be typed as well as picked, and nothing is checked here. The owning dialog reads
// `edit` directly. The title serves as the placeholder while a folder is wanted.
PathField::PathField(const QString& title, QWidget* parent) : QWidget(parent), _title(title) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("edit"));
    edit->setPlaceholderText(title);
    // The stretch of 1 gives the line all spare width, while the button keeps its own size.
    layout->addWidget(edit, 1);
    auto* button = new QPushButton(QStringLiteral("Auswählen …"), this);
    button->setObjectName(QStringLiteral("browse_button"));
    connect(button, &QPushButton::clicked, this, &PathField::_browse);
    layout->addWidget(button);
}

// Switches the placeholder and the kind of dialog _browse opens. A path already entered stays,
// even if it names the other kind.
void PathField::set_file_selection(bool file_selection) {
    _file_selection = file_selection;
    edit->setPlaceholderText(file_selection ? QStringLiteral("Einzelne Quelldatei wählen") : _title);
}

// The current text is handed over as the starting point, so browsing again begins at the path
// entered before.
void PathField::_browse() {
    const QString picked = _file_selection ? FileDialog::open_file(this, QStringLiteral("Quelldatei auswählen"),
                                                                   edit->text(), QStringLiteral("Alle Dateien (*)"))
                                           : FileDialog::folder(this, QStringLiteral("Ordner auswählen"), edit->text());
    // An empty result means the user cancelled, and the old path must survive that.
    if (!picked.isEmpty()) {
        // Qt's dialogs return forward slashes. On Windows C:/Daten is shown as C:\Daten, elsewhere
        // the path stays as it is.
        edit->setText(QDir::toNativeSeparators(picked));
    }
}

// Works in a fixed order: build all widgets, fill them from the task, connect the change signals,
// then call the update methods once. Without a task the dialog creates a new one, and the widget
// defaults set while building remain.
TaskDialog::TaskDialog(const std::optional<SyncTask>& task, QWidget* parent) : QDialog(parent), _task(task) {
    setObjectName(QStringLiteral("TaskDialog"));
    setWindowTitle(task ? QStringLiteral("Aufgabe bearbeiten") : QStringLiteral("Neue Aufgabe"));
    setMinimumWidth(690);
    resize(720, 610);
    // These two lists have no widget that holds them, only labels with their count. The dialog
    // works on copies, which _build_task puts into the result, so cancelling leaves the caller's
    // task alone.
    if (task) {
        _selected_paths = task->selected_paths;
        _ignored_paths = task->ignored_paths;
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    layout->addWidget(tabs, 1);

    auto* paths_page = new QWidget(tabs);
    QFormLayout* paths = make_form(paths_page);
    name_edit = new QLineEdit(paths_page);
    name_edit->setObjectName(QStringLiteral("name_edit"));
    name_edit->setPlaceholderText(QStringLiteral("z. B. Projektarchiv"));
    paths->addRow(QStringLiteral("Name"), name_edit);
    item_type_combo = make_combo("item_type_combo",
                                 {{"Ordnerpaar", static_cast<int>(SyncItemType::FOLDER)},
                                  {"Einzelne Datei → Zielordner", static_cast<int>(SyncItemType::FILE)}},
                                 paths_page);
    paths->addRow(QStringLiteral("Aufgabentyp"), item_type_combo);
    source_field = new PathField(QStringLiteral("Lokalen Quellordner wählen"), paths_page);
    source_field->setObjectName(QStringLiteral("source_field"));
    // Kept as a member because _update_visibility renames it between folder and file.
    source_label = new QLabel(QStringLiteral("Quellordner"), paths_page);
    source_label->setObjectName(QStringLiteral("source_label"));
    paths->addRow(source_label, source_field);
    target_field = new PathField(QStringLiteral("NAS- oder Zielordner wählen"), paths_page);
    target_field->setObjectName(QStringLiteral("target_field"));
    paths->addRow(QStringLiteral("Zielordner"), target_field);
    direction_combo = make_combo("direction_combo",
                                 {{"Einweg – Quelle → Ziel", static_cast<int>(SyncDirection::ONE_WAY)},
                                  {"Bidirektional – beide Seiten", static_cast<int>(SyncDirection::BIDIRECTIONAL)}},
                                 paths_page);
    paths->addRow(QStringLiteral("Richtung"), direction_combo);
    trigger_combo = make_combo("trigger_combo",
                               {{"Manuell", static_cast<int>(TriggerMode::MANUAL)},
                                {"Echtzeit überwachen", static_cast<int>(TriggerMode::REALTIME)},
                                {"Zeitgesteuert", static_cast<int>(TriggerMode::INTERVAL)}},
                               paths_page);
    paths->addRow(QStringLiteral("Auslösung"), trigger_combo);
    interval_spin = new QSpinBox(paths_page);
    interval_spin->setObjectName(QStringLiteral("interval_spin"));
    // From one minute to seven days: 7 * 24 * 60 = 10080.
    interval_spin->setRange(1, 10080);
    interval_spin->setSuffix(QStringLiteral(" Minuten"));
    interval_spin->setValue(30);
    // The theme's frame leaves no room for arrow buttons; keys and the wheel still step.
    interval_spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    paths->addRow(QStringLiteral("Intervall"), interval_spin);
    // Text and button sit in one widget so the whole row can be hidden with a single call.
    selection_row_widget = new QWidget(paths_page);
    selection_row_widget->setObjectName(QStringLiteral("selection_row_widget"));
    auto* selection_row = new QHBoxLayout(selection_row_widget);
    selection_row->setContentsMargins(0, 0, 0, 0);
    selection_label = muted_label(QString(), "selection_label", selection_row_widget);
    selection_row->addWidget(selection_label, 1);
    auto* selection_button = new QPushButton(QStringLiteral("Unterauswahl festlegen …"), selection_row_widget);
    selection_button->setObjectName(QStringLiteral("selection_button"));
    connect(selection_button, &QPushButton::clicked, this, &TaskDialog::_choose_selection);
    selection_row->addWidget(selection_button);
    // Created by hand rather than from a string, because hiding the field alone would leave its
    // label standing in the form.
    selection_row_label = new QLabel(QStringLiteral("Umfang"), paths_page);
    paths->addRow(selection_row_label, selection_row_widget);
    enabled_check = new QCheckBox(QStringLiteral("Aufgabe ist aktiv"), paths_page);
    enabled_check->setObjectName(QStringLiteral("enabled_check"));
    enabled_check->setChecked(true);
    paths->addRow(QString(), enabled_check);
    tabs->addTab(paths_page, QStringLiteral("Pfade und Zeitplan"));

    auto* behaviour_page = new QWidget(tabs);
    QFormLayout* behaviour = make_form(behaviour_page);
    delete_combo = make_combo("delete_combo",
                              {{"Nie automatisch löschen", static_cast<int>(DeleteMode::KEEP)},
                               {"Löschungen spiegeln", static_cast<int>(DeleteMode::MIRROR)}},
                              behaviour_page);
    behaviour->addRow(QStringLiteral("Löschverhalten"), delete_combo);
    conflict_combo = make_combo(
        "conflict_combo",
        {{"Neuerer Zeitstempel gewinnt", static_cast<int>(ConflictMode::NEWER_WINS)},
         {"Unterlegene Version als _conflict-Kopie behalten", static_cast<int>(ConflictMode::CONFLICT_COPY)}},
        behaviour_page);
    behaviour->addRow(QStringLiteral("Dateikonflikte"), conflict_combo);
    auto* hint = muted_label(
        QStringLiteral("Beim Spiegeln von Löschungen wird der letzte erfolgreiche Abgleich als Referenz verwendet. "
                       "So werden neu hinzugefügte Dateien nicht versehentlich als Löschung interpretiert."),
        "delete_hint", behaviour_page);
    hint->setWordWrap(true);
    behaviour->addRow(QString(), hint);
    // Has no parent yet; addRow below hands it to the form, which then owns it.
    auto* ignored_row = new QHBoxLayout();
    ignored_label = muted_label(QString(), "ignored_label", behaviour_page);
    ignored_row->addWidget(ignored_label, 1);
    clear_ignored_button = new QPushButton(QStringLiteral("Ignorier-Liste leeren"), behaviour_page);
    clear_ignored_button->setObjectName(QStringLiteral("clear_ignored_button"));
    connect(clear_ignored_button, &QPushButton::clicked, this, &TaskDialog::_clear_ignored);
    ignored_row->addWidget(clear_ignored_button);
    behaviour->addRow(QStringLiteral("Gesperrte Dateien"), ignored_row);
    tabs->addTab(behaviour_page, QStringLiteral("Konflikte und Löschungen"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    // Replaces the standard captions, which would otherwise depend on the translation Qt has
    // loaded.
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("Speichern"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Abbrechen"));
    // Save does not close the dialog by itself: it goes through the validation, which calls accept
    // only when the input holds. Cancel closes at once.
    connect(buttons, &QDialogButtonBox::accepted, this, &TaskDialog::_validate_and_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    if (task) {
        name_edit->setText(QString::fromStdString(task->name));
        source_field->edit->setText(QString::fromStdString(task->source));
        target_field->edit->setText(QString::fromStdString(task->target));
        // The spin box clamps to its range: a stored 0 shows as 1 and 20000 as 10080, and saving
        // then writes the clamped number.
        interval_spin->setValue(task->interval_minutes);
        enabled_check->setChecked(task->enabled);
        _set_combo(item_type_combo, static_cast<int>(task->item_type));
        _set_combo(direction_combo, static_cast<int>(task->direction));
        _set_combo(trigger_combo, static_cast<int>(task->trigger));
        _set_combo(delete_combo, static_cast<int>(task->delete_mode));
        _set_combo(conflict_combo, static_cast<int>(task->conflict_mode));
    }
    _update_ignored_label();

    // Connected only after the fields are filled, so loading a task does not run the update once
    // per combo. The direct calls below are therefore needed to bring the widgets into their first
    // state.
    for (QComboBox* combo : {trigger_combo, direction_combo, item_type_combo}) {
        connect(combo, &QComboBox::currentIndexChanged, this, &TaskDialog::_update_visibility);
    }
    connect(source_field->edit, &QLineEdit::textChanged, this, &TaskDialog::_update_selection_label);
    _update_visibility();
    _update_selection_label();
}

// A value the combo does not offer falls back to the first entry: findData returns -1, and setting
// that index would leave the combo with no selection and combo_value reading 0.
void TaskDialog::_set_combo(QComboBox* combo, int value) {
    const int index = combo->findData(value);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

bool TaskDialog::_is_file_task() const {
    return combo_value<SyncItemType>(item_type_combo) == SyncItemType::FILE;
}

// Brings labels, visibility and enabled states in line with the three combos. Disabled fields keep
// their value and are still saved: an interval of 45 survives a change to manual and is back when
// the timer is chosen again.
void TaskDialog::_update_visibility() {
    const bool file_task = _is_file_task();
    source_field->set_file_selection(file_task);
    source_label->setText(file_task ? QStringLiteral("Quelldatei") : QStringLiteral("Quellordner"));
    selection_row_widget->setVisible(!file_task);
    selection_row_label->setVisible(!file_task);
    interval_spin->setEnabled(combo_value<TriggerMode>(trigger_combo) == TriggerMode::INTERVAL);
    // The conflict choice can be edited only when both sides may change; for one-way tasks it is
    // greyed out.
    conflict_combo->setEnabled(combo_value<SyncDirection>(direction_combo) == SyncDirection::BIDIRECTIONAL);
}

// An empty selection stands for the whole source folder, not for nothing. Three selected paths
// give "3 Einträge ausgewählt".
void TaskDialog::_update_selection_label() {
    if (_is_file_task()) {
        selection_label->setText(QStringLiteral("Nur die ausgewählte Quelldatei"));
    } else if (!_selected_paths.empty()) {
        selection_label->setText(QStringLiteral("%1 Einträge ausgewählt").arg(_selected_paths.size()));
    } else {
        selection_label->setText(QStringLiteral("Gesamter Quellordner"));
    }
}

// Must run after each change to _ignored_paths, since neither the label nor the button follows the
// list by itself.
void TaskDialog::_update_ignored_label() {
    const auto count = _ignored_paths.size();
    ignored_label->setText(count > 0 ? QStringLiteral("%1 Datei(en) werden künftig ignoriert.").arg(count)
                                     : QStringLiteral("Keine Dateien ignoriert."));
    clear_ignored_button->setEnabled(count > 0);
}

// Lets the user narrow the task to parts of the source folder, and changes _selected_paths only if
// the selection dialog is accepted.
void TaskDialog::_choose_selection() {
    if (_is_file_task()) {
        return;
    }
    const QString folder = source_field->edit->text();
    // The selection dialog needs a folder to show, so a missing path, an unreachable one or a path
    // to a file ends here with a warning.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        MessageBox::warning(this, QStringLiteral("Quellordner fehlt"),
                            QStringLiteral("Bitte zuerst einen erreichbaren Quellordner auswählen."));
        return;
    }
    // The task stores paths as std::string and the dialog takes QString, so they are converted on
    // the way in and again on the way out.
    QStringList current;
    for (const auto& path : _selected_paths) {
        current << QString::fromStdString(path);
    }
    SelectionDialog dialog(folder, current, this);
    if (Modal::exec(dialog) != QDialog::Accepted) {
        return;
    }
    // The result replaces the old selection instead of adding to it. Accepting with nothing
    // selected therefore means the whole folder again.
    _selected_paths.clear();
    for (const QString& path : dialog.selected_paths()) {
        _selected_paths.push_back(path.toStdString());
    }
    _update_selection_label();
}

// Empties only the dialog's copy; the change reaches a task when _build_task runs.
void TaskDialog::_clear_ignored() {
    _ignored_paths.clear();
    // Remembers the click, since an empty list alone looks the same as one that never had entries.
    _ignored_cleared = true;
    _update_ignored_label();
}

// Reads every widget afresh and throws ValidationError if the result does not hold, so callers get
// a validated task or none.
SyncTask TaskDialog::_build_task() const {
    SyncTask task;
    // The id and the last run have no widget. They are carried over so that an edited task remains
    // the same task; a new one keeps what SyncTask starts with.
    if (_task) {
        task.id = _task->id;
        task.last_run = _task->last_run;
    }
    task.name = name_edit->text().toStdString();
    task.source = source_field->edit->text().toStdString();
    task.target = target_field->edit->text().toStdString();
    task.item_type = combo_value<SyncItemType>(item_type_combo);
    task.direction = combo_value<SyncDirection>(direction_combo);
    task.trigger = combo_value<TriggerMode>(trigger_combo);
    task.delete_mode = combo_value<DeleteMode>(delete_combo);
    task.conflict_mode = combo_value<ConflictMode>(conflict_combo);
    task.interval_minutes = interval_spin->value();
    task.selected_paths = _selected_paths;
    task.ignored_paths = _ignored_paths;
    task.enabled = enabled_check->isChecked();
    // Comes last because it has to see the finished task, with all fields set.
    task.validate();
    return task;
}

// After a successful save this returns the very task that was validated. Before that it builds one
// from the current input, which can throw.
SyncTask TaskDialog::task() const {
    return _accepted ? *_accepted : _build_task();
}

void TaskDialog::_validate_and_accept() {
    try {
        // If building throws, the assignment never happens and _accepted keeps its former state.
        _accepted = _build_task();
    } catch (const ValidationError& error) {
        MessageBox::warning(this, QStringLiteral("Eingaben prüfen"), QString::fromUtf8(error.what()));
        // Returning without accept keeps the dialog open with all input in place, so the user can
        // correct it.
        return;
    }
    accept();
}

}  // namespace kestrune
