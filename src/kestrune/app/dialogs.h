#pragma once

// The task dialog with its path fields (dialogs_task.cpp) and the sub-selection dialog
// (dialogs_selection.cpp).

#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/models.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTreeView;

namespace kestrune {

class FolderTreeModel;

// A path typed freely or filled by a folder or file chooser.
class PathField : public QWidget {
    Q_OBJECT

public:
    explicit PathField(const QString& title, QWidget* parent = nullptr);

    void set_file_selection(bool file_selection);
    bool file_selection() const { return _file_selection; }

    QLineEdit* edit = nullptr;

private:
    void _browse();

    QString _title;
    bool _file_selection = false;
};

// The modal editor of one task. Never changes the task it was given: Save builds a new task from
// the inputs and validates it, and the dialog closes only when that passes.
class TaskDialog : public QDialog {
    Q_OBJECT

public:
    explicit TaskDialog(const std::optional<SyncTask>& task = std::nullopt, QWidget* parent = nullptr);

    // The task validated when the dialog was accepted. Before that, builds and validates one from
    // the inputs; throws ValidationError.
    SyncTask task() const;

    // Whether the user emptied the ignore list in this dialog.
    bool ignored_cleared() const { return _ignored_cleared; }

private:
    SyncTask _build_task() const;
    void _validate_and_accept();
    void _update_visibility();
    void _update_selection_label();
    void _update_ignored_label();
    void _choose_selection();
    void _clear_ignored();
    static void _set_combo(QComboBox* combo, int value);
    bool _is_file_task() const;

    std::optional<SyncTask> _task;
    std::optional<SyncTask> _accepted;
    std::vector<std::string> _selected_paths;
    std::vector<std::string> _ignored_paths;
    bool _ignored_cleared = false;

    QLineEdit* name_edit = nullptr;
    QComboBox* item_type_combo = nullptr;
    PathField* source_field = nullptr;
    QLabel* source_label = nullptr;
    PathField* target_field = nullptr;
    QComboBox* direction_combo = nullptr;
    QComboBox* trigger_combo = nullptr;
    QSpinBox* interval_spin = nullptr;
    QWidget* selection_row_widget = nullptr;
    QLabel* selection_row_label = nullptr;
    QLabel* selection_label = nullptr;
    QCheckBox* enabled_check = nullptr;
    QComboBox* delete_combo = nullptr;
    QComboBox* conflict_combo = nullptr;
    QLabel* ignored_label = nullptr;
    QPushButton* clear_ignored_button = nullptr;
};

// Limits a folder task to chosen files and subfolders of its source folder. The tree loads lazily,
// one folder at a time on the model's own threads, so a huge or slow folder does not hold the window.
class SelectionDialog : public QDialog {
    Q_OBJECT

public:
    SelectionDialog(const QString& root, const QStringList& selection, QWidget* parent = nullptr);

    // The list's texts, sorted and without duplicates.
    QStringList selected_paths() const;

    const QString root;

private:
    void _add_marked();
    void _remove_chosen();

    FolderTreeModel* model = nullptr;
    QTreeView* tree = nullptr;
    QListWidget* chosen = nullptr;
};

}  // namespace kestrune
