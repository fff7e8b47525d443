// The task dialog and the sub-selection dialog built offscreen on real temporary folders, and the
// add and edit commands of the main window driven through the Modal seam.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBrowser>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>

#include "app/dialogs.h"
#include "app/file_dialog.h"
#include "app/folder_model.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/modal.h"
#include "app/theme.h"
#include "app/update_dialog.h"
#include "core/errors.h"
#include "core/state_store.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "app/window_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Widgets are found by object name, filled and clicked as a user would, and the outcome is read
// back from labels, the returned SyncTask, the config or the disk. Message boxes, file choosers
// and modal dialogs go through static handlers, so a test answers them in a lambda and records
// what was asked. The Dialogs fixture sets the message box handler before a test and clears the
// handlers after it; Commands adds a main window with its own config, store and engine. Folder
// listings and sync runs finish later, so the tests turn the event loop until a condition holds.
// The update dialog's test needs no fixture and puts back the application style sheet it replaces.
struct Box {
    QString title;
    QString text;
};

// The search covers the whole subtree, and both type and object name must match. A miss is
// reported with the name as a non-fatal failure and gives null, because the ASSERT macros cannot
// be used in a function that returns a value.
template <typename T>
T* child(const QObject* parent, const char* name) {
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Selects by the entry's stored data, not by row or text, so reordered or reworded entries do not
// matter. Setting the index emits the change signals even from code, so the dialog reacts as it
// does to a user. A value that is not in the list gives index -1, which clears the choice.
void choose(QComboBox* combo, int value) {
    combo->setCurrentIndex(combo->findData(value));
}

// Gives access to the text inside a PathField, so a path can be entered without the browse button
// and its file dialog.
QLineEdit* path_edit(const QObject* dialog, const char* field) {
    return child<PathField>(dialog, field)->edit;
}

// Results queued from other threads arrive only while the event loop turns, so a plain blocking
// wait would never see them. The short sleep keeps the loop from spinning at full load. The result
// has to be checked by the caller, since running out of time is not reported here.
bool process_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(done, timeout, [] {
        QApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    });
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // Answers OK at once and keeps title and text, so a test can check both which message came
        // and how many there were.
        MessageBox::set_handler([this](MessageBox::Icon, QWidget*, const QString& title, const QString& text) {
            boxes.push_back({title, text});
            return QMessageBox::Ok;
        });
    }
    // The handlers are static and outlive the fixture. The one from SetUp holds this, and those
    // set in tests often hold references to locals, so they must be gone before the next test
    // starts.
    void TearDown() override {
        MessageBox::set_handler({});
        FileDialog::set_handler({});
        Modal::set_handler({});
    }

    // Fills the first tab of a new task's dialog with a folder pair.
    void fill(TaskDialog& dialog, const QString& name, const std::string& source, const std::string& target) {
        child<QLineEdit>(&dialog, "name_edit")->setText(name);
        path_edit(&dialog, "source_field")->setText(QString::fromStdString(source));
        path_edit(&dialog, "target_field")->setText(QString::fromStdString(target));
    }

    // Goes through the real button, so validation runs and may refuse. Whether the dialog accepted
    // is told by its result() and by the recorded boxes.
    void save(TaskDialog& dialog) {
        child<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Save)->click();
    }

    // Sits in the base class so that it exists before the members of Commands, whose initialisers
    // build paths from it.
    TempDir dir;
    std::vector<Box> boxes;
};

TEST_F(Dialogs, NewTaskStartsWithTheDefaults) {
    TaskDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Neue Aufgabe"));
    EXPECT_TRUE(child<QLineEdit>(&dialog, "name_edit")->text().isEmpty());
    EXPECT_EQ(child<QComboBox>(&dialog, "item_type_combo")->currentText(), QStringLiteral("Ordnerpaar"));
    EXPECT_EQ(child<QComboBox>(&dialog, "direction_combo")->currentText(), QStringLiteral("Einweg – Quelle → Ziel"));
    EXPECT_EQ(child<QComboBox>(&dialog, "trigger_combo")->currentText(), QStringLiteral("Manuell"));
    auto* interval = child<QSpinBox>(&dialog, "interval_spin");
    // The interval is preset even though the manual trigger disables the field; switching the
    // trigger to INTERVAL only has to enable it.
    EXPECT_EQ(interval->value(), 30);
    EXPECT_FALSE(interval->isEnabled());
    EXPECT_EQ(child<QComboBox>(&dialog, "delete_combo")->currentText(), QStringLiteral("Nie automatisch löschen"));
    // A one-way task offers no conflict choice; the bidirectional direction opens it.
    EXPECT_FALSE(child<QComboBox>(&dialog, "conflict_combo")->isEnabled());
    EXPECT_TRUE(child<QCheckBox>(&dialog, "enabled_check")->isChecked());
    EXPECT_EQ(child<QLabel>(&dialog, "selection_label")->text(), QStringLiteral("Gesamter Quellordner"));
    EXPECT_EQ(child<QLabel>(&dialog, "ignored_label")->text(), QStringLiteral("Keine Dateien ignoriert."));
    EXPECT_FALSE(child<QPushButton>(&dialog, "clear_ignored_button")->isEnabled());
    auto* buttons = child<QDialogButtonBox>(&dialog, "buttons");
    EXPECT_EQ(buttons->button(QDialogButtonBox::Save)->text(), QStringLiteral("Speichern"));
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
}

TEST_F(Dialogs, TypeTriggerAndDirectionDecideWhatIsShown) {
    TaskDialog dialog;
    auto* source_label = child<QLabel>(&dialog, "source_label");
    auto* selection_row = child<QWidget>(&dialog, "selection_row_widget");
    std::vector<FileDialog::Kind> asked;
    // Returns the same path whatever is asked for and notes the kind, so the test can tell a file
    // chooser from a folder chooser.
    FileDialog::set_handler([&](FileDialog::Kind kind, QWidget*, const QString&, const QString&, const QString&) {
        asked.push_back(kind);
        return QStringLiteral("/gewählt/datei.txt");
    });

    choose(child<QComboBox>(&dialog, "item_type_combo"), static_cast<int>(SyncItemType::FILE));
    EXPECT_EQ(source_label->text(), QStringLiteral("Quelldatei"));
    EXPECT_EQ(path_edit(&dialog, "source_field")->placeholderText(), QStringLiteral("Einzelne Quelldatei wählen"));
    EXPECT_TRUE(selection_row->isHidden());
    // Switching the type is not enough to change this text: while the source is still empty it
    // keeps speaking of the whole folder, and it names the single file once a path has been
    // chosen.
    EXPECT_EQ(child<QLabel>(&dialog, "selection_label")->text(), QStringLiteral("Gesamter Quellordner"));
    // Source and target fields both contain a button of this name, so the search has to start at
    // the field and not at the dialog.
    child<PathField>(&dialog, "source_field")->findChild<QPushButton*>(QStringLiteral("browse_button"))->click();
    EXPECT_EQ(path_edit(&dialog, "source_field")->text(), QStringLiteral("/gewählt/datei.txt"));
    EXPECT_EQ(child<QLabel>(&dialog, "selection_label")->text(), QStringLiteral("Nur die ausgewählte Quelldatei"));

    choose(child<QComboBox>(&dialog, "item_type_combo"), static_cast<int>(SyncItemType::FOLDER));
    EXPECT_EQ(source_label->text(), QStringLiteral("Quellordner"));
    EXPECT_EQ(path_edit(&dialog, "source_field")->placeholderText(), QStringLiteral("Lokalen Quellordner wählen"));
    EXPECT_FALSE(selection_row->isHidden());
    child<PathField>(&dialog, "target_field")->findChild<QPushButton*>(QStringLiteral("browse_button"))->click();
    // The first request came from the source field in file mode, the second from the target field
    // in folder mode.
    EXPECT_EQ(asked, (std::vector{FileDialog::Kind::OPEN_FILE, FileDialog::Kind::FOLDER}));

    choose(child<QComboBox>(&dialog, "trigger_combo"), static_cast<int>(TriggerMode::INTERVAL));
    EXPECT_TRUE(child<QSpinBox>(&dialog, "interval_spin")->isEnabled());
    choose(child<QComboBox>(&dialog, "direction_combo"), static_cast<int>(SyncDirection::BIDIRECTIONAL));
    EXPECT_TRUE(child<QComboBox>(&dialog, "conflict_combo")->isEnabled());
}

TEST_F(Dialogs, ValidationMessagesReachTheBoxAndKeepTheDialogOpen) {
    // The last two cases need a real folder and a real file on disk: quelle/sub is given to a file
    // task and datei.txt to a folder task. The target ziel is never created.
    dir.write("quelle/sub/a.txt", "a");
    dir.write("datei.txt", "d");
    struct Case {
        const char* name;
        std::string source, target;
        SyncItemType type;
        const char* message;
    };
    // Each row is meant to trip one rule. A name of two blanks counts as empty. Nested and
    // identical paths have different messages: quelle with quelle/unten gives the first, quelle
    // with itself the second.
    const Case cases[] = {
        {"  ", dir / "quelle", dir / "ziel", SyncItemType::FOLDER, "Bitte einen Namen für die Aufgabe eingeben."},
        {"A", "", dir / "ziel", SyncItemType::FOLDER, "Quell- und Zielpfade müssen angegeben werden."},
        {"A", dir / "quelle", dir / "quelle/unten", SyncItemType::FOLDER,
         "Quell- und Zielordner dürfen nicht ineinander liegen."},
        {"A", dir / "quelle", dir / "quelle", SyncItemType::FOLDER,
         "Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen."},
        {"A", dir / "quelle/sub", dir / "ziel", SyncItemType::FILE,
         "Die Quelle einer Dateiaufgabe muss eine Datei sein."},
        {"A", dir / "datei.txt", dir / "ziel", SyncItemType::FOLDER,
         "Die Quelle einer Ordneraufgabe muss ein Ordner sein."},
    };
    for (const Case& c : cases) {
        // The list belongs to the fixture and lasts over the whole loop; emptied here, a size of 1
        // means exactly one message for this row.
        boxes.clear();
        TaskDialog dialog;
        fill(dialog, QString::fromUtf8(c.name), c.source, c.target);
        choose(child<QComboBox>(&dialog, "item_type_combo"), static_cast<int>(c.type));
        save(dialog);
        // Fatal, because the checks below read boxes[0].
        ASSERT_EQ(boxes.size(), 1u) << c.message;
        EXPECT_EQ(boxes[0].title, QStringLiteral("Eingaben prüfen"));
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.message));
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        // The input stays as typed, so even the blank name is still there to be corrected.
        EXPECT_EQ(child<QLineEdit>(&dialog, "name_edit")->text(), QString::fromUtf8(c.name));
    }
}

TEST_F(Dialogs, SavingReturnsTheValidatedTaskAndEditingKeepsIdAndRun) {
    TaskDialog fresh;
    // Neither a nor b exists on disk and saving still succeeds, so a missing folder does not fail
    // validation. The blanks around the name are there to be trimmed.
    fill(fresh, QStringLiteral("  Neu  "), dir / "a", dir / "b");
    save(fresh);
    ASSERT_EQ(fresh.result(), QDialog::Accepted);
    const SyncTask made = fresh.task();
    EXPECT_EQ(made.name, "Neu");
    EXPECT_EQ(fresh.task().id, made.id);  // asked twice: the same task, no new id

    // A copy with the fields a run and earlier edits would have filled, so the second dialog
    // starts from a task with a history.
    SyncTask task = made;
    task.last_run = "2025-03-01T14:05:09";
    task.ignored_paths = {"x.txt", "y.txt", "z.txt"};
    task.selected_paths = {"Berichte"};
    task.trigger = TriggerMode::INTERVAL;
    task.interval_minutes = 90;
    TaskDialog edit(task);
    EXPECT_EQ(edit.windowTitle(), QStringLiteral("Aufgabe bearbeiten"));
    EXPECT_EQ(child<QSpinBox>(&edit, "interval_spin")->value(), 90);
    EXPECT_EQ(child<QLabel>(&edit, "selection_label")->text(), QStringLiteral("1 Einträge ausgewählt"));
    EXPECT_EQ(child<QLabel>(&edit, "ignored_label")->text(), QStringLiteral("3 Datei(en) werden künftig ignoriert."));
    // Clearing shows at once in the label, the button and ignored_cleared(), before anything is
    // saved.
    child<QPushButton>(&edit, "clear_ignored_button")->click();
    EXPECT_EQ(child<QLabel>(&edit, "ignored_label")->text(), QStringLiteral("Keine Dateien ignoriert."));
    EXPECT_FALSE(child<QPushButton>(&edit, "clear_ignored_button")->isEnabled());
    EXPECT_TRUE(edit.ignored_cleared());
    save(edit);
    const SyncTask edited = edit.task();
    EXPECT_EQ(edited.id, task.id);
    EXPECT_EQ(edited.last_run, task.last_run);
    EXPECT_TRUE(edited.ignored_paths.empty());
    EXPECT_EQ(task.ignored_paths.size(), 3u);  // the task given is never changed
}

TEST_F(Dialogs, SubSelectionTakesRelativePathsAndSkipsHiddenEntries) {
    dir.write("quelle/Projekte/Berichte/Jahresbericht.docx", "j");
    dir.write("quelle/notiz.txt", "n");
    dir.write("quelle/.versteckt", "v");
    TaskDialog dialog;
    // Clicked first with an empty source, then with a folder that does not exist. Both times a
    // message must come instead of the selection dialog, for which no handler has been set yet.
    child<QPushButton>(&dialog, "selection_button")->click();
    path_edit(&dialog, "source_field")->setText(QString::fromStdString(dir / "fehlt"));
    child<QPushButton>(&dialog, "selection_button")->click();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, QStringLiteral("Quellordner fehlt"));
    EXPECT_EQ(boxes[1].text, QStringLiteral("Bitte zuerst einen erreichbaren Quellordner auswählen."));

    const QString root = QString::fromStdString(dir / "quelle");
    QStringList shown;
    QStringList listed;
    // Plays the user while the selection dialog is open. It runs inside the click on
    // selection_button further down, so the locals it refers to are still alive. The cast to a
    // reference throws if some other dialog is opened.
    Modal::set_handler([&](QDialog& opened) {
        auto& selection = dynamic_cast<SelectionDialog&>(opened);
        selection.show();  // laid out as on screen, so expanding asks the model for rows
        auto* model = child<FolderTreeModel>(&selection, "model");
        auto* tree = child<QTreeView>(&selection, "tree");
        // An empty index stands for the root, whose rows arrive from a pool thread.
        EXPECT_TRUE(process_until([&] { return model->is_loaded({}); }));
        for (int row = 0; row < model->rowCount(); ++row) {
            shown << model->index(row, 0).data().toString();
        }
        // One level after the other, as a user opens them.
        for (const char* folder : {"/Projekte", "/Projekte/Berichte"}) {
            // A path resolves to an index only when its row is already in the model. Berichte can
            // therefore be looked up only after the listing of Projekte has arrived, which is why
            // the loop waits at each level.
            const QModelIndex index = model->index(root + QString::fromLatin1(folder));
            tree->expand(index);
            EXPECT_TRUE(process_until([&] { return model->is_loaded(index); })) << folder;
        }
        auto* list = child<QListWidget>(&selection, "chosen");
        auto* add = child<QPushButton>(&selection, "add_button");
        add->click();  // nothing marked
        // The one entry is "weg", which came in with the task; adding with no row marked leaves
        // the list as it was.
        EXPECT_EQ(list->count(), 1);
        // A document and the folder that holds it are marked together, to show that both are kept
        // and neither swallows the other.
        for (const char* marked : {"/Projekte/Berichte/Jahresbericht.docx", "/Projekte/Berichte", "/notiz.txt"}) {
            tree->selectionModel()->select(model->index(root + QString::fromLatin1(marked)),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        add->click();
        add->click();  // already present: nothing twice
        for (int row = 0; row < list->count(); ++row) {
            listed << list->item(row)->text();
        }
        list->setCurrentRow(0);  // "weg", passed in, no longer on disk
        child<QPushButton>(&selection, "remove_button")->click();
        // Stands in for the result of a dialog closed with OK, upon which the caller takes over
        // the list.
        return int(QDialog::Accepted);
    });
    SyncTask task;
    task.name = "A";
    task.source = root.toStdString();
    task.target = dir / "ziel";
    task.selected_paths = {"weg"};
    TaskDialog edit(task);
    child<QPushButton>(&edit, "selection_button")->click();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Projekte"), QStringLiteral("notiz.txt")}));
    // Sorted because the order in the list is not what is checked here. One entry passed in and
    // three added make four; removing "weg" afterwards leaves the three that the label counts.
    listed.sort();
    EXPECT_EQ(listed, (QStringList{QDir::toNativeSeparators(QStringLiteral("Projekte/Berichte")),
                                   QDir::toNativeSeparators(QStringLiteral("Projekte/Berichte/Jahresbericht.docx")),
                                   QStringLiteral("notiz.txt"), QStringLiteral("weg")}));
    EXPECT_EQ(child<QLabel>(&edit, "selection_label")->text(), QStringLiteral("3 Einträge ausgewählt"));
    save(edit);
    // The list shows native separators, but the task stores forward slashes, so the saved value is
    // the same on each platform. The folder stands ahead of its document although the document was
    // marked first.
    EXPECT_EQ(edit.task().selected_paths,
              (std::vector<std::string>{"Projekte/Berichte", "Projekte/Berichte/Jahresbericht.docx", "notiz.txt"}));

    // Switched to a single file, the selection becomes the file's name.
    TaskDialog to_file(edit.task());
    // This task still carries the three folder entries; saving it as a file task must replace them
    // and not add to them.
    choose(child<QComboBox>(&to_file, "item_type_combo"), static_cast<int>(SyncItemType::FILE));
    path_edit(&to_file, "source_field")->setText(root + QStringLiteral("/notiz.txt"));
    save(to_file);
    EXPECT_EQ(to_file.task().selected_paths, (std::vector<std::string>{"notiz.txt"}));
}

TEST_F(Dialogs, CancelledSubSelectionChangesNothing) {
    dir.write("quelle/a.txt", "a");
    Modal::set_handler([](QDialog& opened) {
        // Puts an entry straight into the list, past the tree and the add button, so there is
        // something to lose when the dialog is rejected.
        child<QListWidget>(&opened, "chosen")->addItem(QStringLiteral("a.txt"));
        return int(QDialog::Rejected);
    });
    TaskDialog dialog;
    path_edit(&dialog, "source_field")->setText(QString::fromStdString(dir / "quelle"));
    child<QPushButton>(&dialog, "selection_button")->click();
    EXPECT_EQ(child<QLabel>(&dialog, "selection_label")->text(), QStringLiteral("Gesamter Quellordner"));
}

// A folder of 100,000 entries: listed on a pool thread, inserted a chunk per turn of the event
// loop, so the window keeps answering while the tree fills.
TEST_F(Dialogs, HugeFolderDoesNotHoldTheWindow) {
    constexpr int COUNT = 100000;
    dir.write_empty_files("gross", COUNT);
    QElapsedTimer clock;
    clock.start();
    SelectionDialog dialog(QString::fromStdString(dir / "gross"), {});
    dialog.show();
    // Covers only building and showing the dialog. The listing must not be part of it, as the
    // window would otherwise appear only after the folder had been read.
    const qint64 opened = clock.elapsed();
    auto* model = child<FolderTreeModel>(&dialog, "model");
    qint64 longest_stall = 0;
    int most_rows_in_one_turn = 0;
    qint64 last = clock.elapsed();
    // Turns the loop by hand instead of calling process_until, because time and new rows are
    // measured for each single turn and a sleep would blur them. The 60 s limit ends a fill that
    // never completes, and the row count below then fails.
    while (!model->is_loaded({}) && clock.elapsed() < 60000) {
        const int rows = model->rowCount();
        QApplication::processEvents();
        longest_stall = std::max(longest_stall, clock.elapsed() - last);
        most_rows_in_one_turn = std::max(most_rows_in_one_turn, model->rowCount() - rows);
        last = clock.elapsed();
    }
    EXPECT_EQ(model->rowCount(), COUNT);
    // Equality says two things: at least one turn inserted a full chunk, and none inserted more.
    // Two chunks handled in one turn would show up as twice CHUNK_ROWS.
    EXPECT_EQ(most_rows_in_one_turn, FolderTreeModel::CHUNK_ROWS);
    EXPECT_LT(opened, 500);
    EXPECT_LT(longest_stall, 1000) << "the event loop stood still for " << longest_stall << " ms";
    std::cout << "opened in " << opened << " ms, filled in " << clock.elapsed() << " ms, longest stall "
              << longest_stall << " ms\n";
}

// Closed while the listing runs or while its rows are being inserted: what is still on its way
// must reach no one, and nothing is left behind.
TEST_F(Dialogs, ClosingWhileTheTreeFillsIsSafe) {
    // Three chunks leave rows outstanding when the first ones appear, so the second case really
    // closes the dialog in the middle of filling.
    constexpr int COUNT = 3 * FolderTreeModel::CHUNK_ROWS;
    dir.write_empty_files("viele", COUNT);
    // The first pass closes right after showing, while the listing may still be running; the
    // second waits for the first rows.
    for (const bool inserting : {false, true}) {
        auto dialog = std::make_unique<SelectionDialog>(QString::fromStdString(dir / "viele"), QStringList{});
        dialog->show();
        if (inserting) {
            auto* model = child<FolderTreeModel>(dialog.get(), "model");
            ASSERT_TRUE(process_until([&] { return model->rowCount() > 0; }));
            EXPECT_LT(model->rowCount(), COUNT);
        }
        dialog.reset();
        QThreadPool* pool = FolderTreeModel::listing_pool();
        // The order matters. The worker has to finish before its queued result can be delivered,
        // and that delivery has to happen before deferred deletions are carried out. Those are
        // sent explicitly, since processEvents alone does not promise to perform them. Only then
        // does an empty child list prove that no signal object was left behind.
        pool->waitForDone();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(pool->findChildren<FolderListingSignals*>().isEmpty()) << inserting;
    }
}

class Commands : public Dialogs {
protected:
    void SetUp() override {
        Dialogs::SetUp();
        // Swallows tray notices, so a test raises none on the desktop.
        MainWindow::set_balloon_handler([](const QString&, const QString&, QSystemTrayIcon::MessageIcon, int) {});
    }
    void TearDown() override {
        // The window goes first, while the handlers are still set, so a message or balloon raised
        // during closing still ends up in them.
        test::close_window(window);
        MainWindow::set_balloon_handler({});
        Dialogs::TearDown();
    }

    // Not part of SetUp, because some tests put tasks into the config before the window reads it.
    // The engine is handed in so that a test can look at its state store afterwards.
    void create() {
        MainWindow::Options options;
        options.coordinator.engine = engine;
        options.update_service = test::unreachable_update_service();
        window = std::make_unique<MainWindow>(config, store, nullptr, options);
    }

    QTableWidget* table() const { return child<QTableWidget>(window.get(), "task_table"); }

    // Edits the task in the first row: change acts on the open dialog, then Save is clicked, and
    // the dialog's own result is returned, so a refused save counts as not accepted. The handler
    // borrows change by reference and is meant only for the click made in here.
    void edit_first(const std::function<void(TaskDialog&)>& change) {
        Modal::set_handler([&](QDialog& opened) {
            auto& dialog = dynamic_cast<TaskDialog&>(opened);
            change(dialog);
            save(dialog);
            return dialog.result();
        });
        // The edit command works on the table's current row, so one has to be set first.
        table()->setCurrentCell(0, 0);
        child<QPushButton>(window.get(), "edit_task_button")->click();
    }

    bool run_all() {
        child<QPushButton>(window.get(), "sync_all_button")->click();
        return process_until([&] {
            // Idle takes two conditions, since between two tasks none may be running while others
            // still wait in the queue. The log row shows that something was reported at all.
            return !window->coordinator->is_running() && window->coordinator->queued_task_ids().empty() &&
                   child<QTableWidget>(window.get(), "log_table")->rowCount() > 0;
        });
    }

    // Members are built in the order they are declared, so the variable points into the temporary
    // folder before config, store, engine and window exist, and it is restored after they are
    // gone.
    ScopedEnv local_app_data{"LOCALAPPDATA", dir / "local"};
    AppConfig config;
    ConfigStore store{dir / "local/Kestrune/config.json"};
    std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(dir / "state.json"));
    // Declared last and so destroyed first, ahead of the config and store it was given.
    std::unique_ptr<MainWindow> window;
};

TEST_F(Commands, AddAndEditPersistAndLog) {
    create();
    Modal::set_handler([&](QDialog& opened) {
        auto& dialog = dynamic_cast<TaskDialog&>(opened);
        fill(dialog, QStringLiteral("Projekt"), dir / "quelle", dir / "ziel");
        save(dialog);
        return dialog.result();
    });
    child<QPushButton>(window.get(), "add_task_button")->click();
    ASSERT_EQ(config.tasks.size(), 1u);
    // Loads the file again, which shows that the task was written to disk and not just added in
    // memory.
    EXPECT_EQ(store.load().tasks.at(0).name, "Projekt");
    EXPECT_EQ(table()->item(0, 0)->text(), QStringLiteral("Projekt"));

    edit_first(
        [](TaskDialog& dialog) { child<QLineEdit>(&dialog, "name_edit")->setText(QStringLiteral("Umbenannt")); });
    EXPECT_EQ(store.load().tasks.at(0).name, "Umbenannt");
    auto* log = child<QTableWidget>(window.get(), "log_table");
    // Entries are appended: row 0 is the add and row 1 the edit, with the message in column 3.
    ASSERT_EQ(log->rowCount(), 2);
    EXPECT_EQ(log->item(0, 3)->text(), QStringLiteral("Aufgabe angelegt"));
    EXPECT_EQ(log->item(1, 3)->text(), QStringLiteral("Aufgabe aktualisiert"));
}

// What a run records while the dialog is open survives the save; a task removed meanwhile is
// not brought back.
TEST_F(Commands, EditKeepsWhatARunRecordedMeanwhile) {
    SyncTask task;
    task.name = "Fotos";
    task.source = dir / "quelle";
    task.target = dir / "ziel";
    task.ignored_paths = {"alt.txt"};
    config.tasks.push_back(task);
    create();
    // This runs after the dialog has taken its task and before Save, which is when a run would
    // write its results. The dialog knows only alt.txt, so the save has to take the name from the
    // dialog and last_run and neu.txt from the config.
    edit_first([&](TaskDialog& dialog) {
        config.tasks[0].last_run = "2026-12-15T10:00:00";
        config.tasks[0].ignored_paths.push_back("neu.txt");
        child<QLineEdit>(&dialog, "name_edit")->setText(QStringLiteral("Fotos 2"));
    });
    ASSERT_EQ(config.tasks.size(), 1u);
    EXPECT_EQ(config.tasks[0].name, "Fotos 2");
    EXPECT_EQ(config.tasks[0].last_run, "2026-12-15T10:00:00");
    EXPECT_EQ(config.tasks[0].ignored_paths, (std::vector<std::string>{"alt.txt", "neu.txt"}));

    // The task disappears between opening and saving. The save finds nothing to update, so it must
    // leave the list empty and tell the user.
    edit_first([&](TaskDialog&) { config.tasks.clear(); });
    EXPECT_TRUE(config.tasks.empty());
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, QStringLiteral("Aufgabe nicht mehr vorhanden"));
}

// A bidirectional mirror task pointed at another folder: its old state must not make the
// source's files look deleted on the new target.
TEST_F(Commands, NewTargetOfAMirrorTaskDeletesNothingInTheSource) {
    dir.write("quelle/a.txt", "a");
    dir.write("quelle/b/c.txt", "c");
    dir.write("anderes/d.txt", "d");
    SyncTask task;
    task.name = "Spiegel";
    task.source = dir / "quelle";
    task.target = dir / "ziel";
    task.direction = SyncDirection::BIDIRECTIONAL;
    task.delete_mode = DeleteMode::MIRROR;
    task.validate();
    config.tasks.push_back(task);
    create();
    // The first run fills ziel and records a state for the task, in which a.txt is known to both
    // sides.
    ASSERT_TRUE(run_all());
    // Without a stored state the rest of the test would prove nothing, so it stops here if there
    // is none.
    ASSERT_TRUE(engine->state_store()->contains(task.id));

    edit_first([&](TaskDialog& dialog) {
        path_edit(&dialog, "target_field")->setText(QString::fromStdString(dir / "anderes"));
    });
    EXPECT_EQ(config.tasks[0].id, task.id);
    // The id stays the same, so the old state would be found again for the new target. With it,
    // a.txt, known from before and absent in anderes, would read as deleted there, and mirroring
    // would remove it from quelle. The edit therefore has to drop the state.
    EXPECT_FALSE(engine->state_store()->contains(task.id));
    ASSERT_TRUE(run_all());
    EXPECT_EQ(dir.read("quelle/a.txt"), "a");
    EXPECT_EQ(dir.read("quelle/b/c.txt"), "c");
    // With no history both sides are merged: d.txt comes over from the new target, and a.txt goes
    // to it.
    EXPECT_EQ(dir.read("quelle/d.txt"), "d");
    EXPECT_EQ(dir.read("anderes/a.txt"), "a");
}

// What the main button does depends on whether this program can install; it is drawn as the primary
// action either way (the button box polishes its buttons before a later mark could reach them).
TEST(UpdateDialogTest, TheMainButtonInstallsOnlyWhereInstallingWorks) {
    // The style sheet belongs to the whole application, so it is kept here and set again at the
    // end for the tests that follow.
    const QString previous_sheet = qApp->styleSheet();
    apply_theme(*qApp, AppSettings{});
    UpdateInfo info;
    info.version = "1.1.0";
    info.title = "Kestrune 1.1.0";
    info.notes = "<a href=\"https://example.invalid\">Link</a>";
    struct Case {
        bool install_supported;
        const char* main_text;
        const char* notice_start;
        int main_result;
    };
    for (const Case& c :
         {Case{true, "Herunterladen und installieren", "Kestrune lädt den neuen Windows-Installer", QDialog::Accepted},
          Case{false, "Schließen", "Die Updateinstallation ist nur", QDialog::Rejected}}) {
        SCOPED_TRACE(c.main_text);
        for (const bool main : {true, false}) {
            // A click closes the dialog, so each of the two buttons gets a fresh one.
            UpdateDialog dialog(QStringLiteral("1.0.17"), info, c.install_supported);
            EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Kestrune-Update"));
            EXPECT_EQ(dialog.main_button->text(), QString::fromUtf8(c.main_text));
            EXPECT_EQ(dialog.later_button->text(), QStringLiteral("Später"));
            EXPECT_TRUE(dialog.notice_label->text().startsWith(QString::fromUtf8(c.notice_start)));
            // The notes contain a link; with this off, the text browser does not try to load its
            // target in place of the notes.
            EXPECT_FALSE(dialog.notes_browser->openLinks());
            dialog.show();
            // Lets the shown dialog finish styling and layout before the button is drawn into an
            // image.
            QApplication::processEvents();
            const QImage drawn = dialog.main_button->grab().toImage();
            // Four pixels from the left edge at half height lies on the button's fill and not on
            // its centred text, so the colour tells whether the primary style was applied.
            EXPECT_EQ(drawn.pixelColor(4, drawn.height() / 2), QColor(palette::ACCENT));
            (main ? dialog.main_button : dialog.later_button)->click();
            // Only the main button of the installing case accepts. Where installing is not
            // supported it merely closes, and the later button rejects in both cases.
            EXPECT_EQ(dialog.result(), main ? c.main_result : int(QDialog::Rejected));
        }
    }
    qApp->setStyleSheet(previous_sheet);
}

}  // namespace
}  // namespace kestrune
