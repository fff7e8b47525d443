// The sub-selection dialog: the source folder as a lazily loaded tree, the chosen paths as a list.

#include <set>

#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/dialogs.h"
#include "app/folder_model.h"

namespace kestrune {

// Shows the folder tree beside the list of chosen paths and copies marked tree rows into that
// list. The list widget is the only store of the selection: the constructor fills it from the
// given paths without checking them, the two buttons edit it, and selected_paths reads it back.
// Paths added from the tree are relative to root and use native separators. Cancel does not
// restore the list, so a caller has to check the dialog's result before using selected_paths.
SelectionDialog::SelectionDialog(const QString& source, const QStringList& selection, QWidget* parent)
    : QDialog(parent), root(source) {
    setObjectName(QStringLiteral("SelectionDialog"));
    setWindowTitle(QStringLiteral("Dateien und Ordner auswählen"));
    resize(820, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* hint = new QLabel(QStringLiteral("Ohne Unterauswahl wird der gesamte Quellordner synchronisiert. "
                                           "Ordnerauswahlen schließen deren gesamten Inhalt ein."),
                            this);
    hint->setWordWrap(true);
    hint->setProperty("muted", true);
    layout->addWidget(hint);

    auto* columns = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    left->addWidget(new QLabel(QStringLiteral("Quellordner"), this));
    // Lists each folder when it is expanded, on threads of its own, hidden entries left out.
    model = new FolderTreeModel(root, this);
    model->setObjectName(QStringLiteral("model"));
    tree = new QTreeView(this);
    tree->setObjectName(QStringLiteral("tree"));
    tree->setModel(model);
    // The model's root is the source folder, so the tree shows its content. One column, already
    // sorted as a file chooser sorts: a header would only repeat "Name".
    tree->setHeaderHidden(true);
    // All rows have one height, so the view need not measure each of 100,000 rows.
    tree->setUniformRowHeights(true);
    // Several rows can be marked with Ctrl or Shift, and _add_marked takes them over in one click.
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setAlternatingRowColors(true);
    left->addWidget(tree, 1);
    auto* add_button = new QPushButton(QStringLiteral("Markierte übernehmen"), this);
    add_button->setObjectName(QStringLiteral("add_button"));
    connect(add_button, &QPushButton::clicked, this, &SelectionDialog::_add_marked);
    left->addWidget(add_button);
    // Stretch 3 here against 2 for the right column: of 500 spare pixels the tree side gets 300.
    columns->addLayout(left, 3);

    auto* right = new QVBoxLayout();
    right->addWidget(new QLabel(QStringLiteral("Aktive Unterauswahl"), this));
    chosen = new QListWidget(this);
    chosen->setObjectName(QStringLiteral("chosen"));
    chosen->addItems(selection);
    right->addWidget(chosen, 1);
    auto* remove_button = new QPushButton(QStringLiteral("Aus Liste entfernen"), this);
    remove_button->setObjectName(QStringLiteral("remove_button"));
    connect(remove_button, &QPushButton::clicked, this, &SelectionDialog::_remove_chosen);
    right->addWidget(remove_button);
    columns->addLayout(right, 2);
    layout->addLayout(columns, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void SelectionDialog::_add_marked() {
    // Holds the texts already listed, so each marked row is checked without walking the list
    // again.
    std::set<QString> present;
    for (int row = 0; row < chosen->count(); ++row) {
        present.insert(chosen->item(row)->text());
    }
    const QDir base(root);
    // Asking for column 0 yields one index per marked row.
    for (const QModelIndex& index : tree->selectionModel()->selectedRows(0)) {
        // With root /data, the file /data/a/b.txt becomes a/b.txt, or a\b.txt where the native
        // separator is a backslash.
        const QString relative = QDir::toNativeSeparators(base.relativeFilePath(model->filePath(index)));
        // The separator belongs to the prefix test: without it, an entry inside the folder named
        // "..notes" would count as outside. An absolute result appears when no relative path
        // exists, as between two Windows drives.
        const bool outside = relative == QLatin1String("..") ||
                             relative.startsWith(QStringLiteral("..") + QDir::separator()) ||
                             QDir::isAbsolutePath(relative);
        // "." is the source folder itself, which needs no entry since an empty list already stands
        // for all of it. Only equal texts count as duplicates, so a folder and a file below it can
        // both be listed.
        if (outside || relative == QLatin1String(".") || relative.isEmpty() || present.count(relative)) {
            continue;
        }
        chosen->addItem(relative);
        // Keeps the set in step with the list for the remaining rows of this loop.
        present.insert(relative);
    }
}

void SelectionDialog::_remove_chosen() {
    // Deleting a QListWidgetItem also takes it out of its list, so no separate removal is needed.
    // With nothing selected this does nothing.
    qDeleteAll(chosen->selectedItems());
}

QStringList SelectionDialog::selected_paths() const {
    // The set sorts by character code, so "B" comes before "a", and it merges duplicates that came
    // in with the initial selection.
    std::set<QString> unique;
    for (int row = 0; row < chosen->count(); ++row) {
        unique.insert(chosen->item(row)->text());
    }
    return QStringList(unique.begin(), unique.end());
}

}  // namespace kestrune
