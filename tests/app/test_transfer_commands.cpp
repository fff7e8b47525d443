// The import and export commands of the main window, driven through the file dialog and message
// box seams on real transfer files in temporary folders.

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>

#include "app/file_dialog.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "core/state_store.h"
#include "core/sync_engine.h"
#include "core/task_transfer.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "app/window_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::ScopedEnv;
using test::TempDir;

// Each row gives a task name and the file name stem expected for it. Forbidden and control
// characters become one underscore each, blanks and dots go from both ends, the rest is cut to 80
// characters, and a name with nothing left becomes "Aufgabe". In the row with 79 letters and "
// yz", the trim drops the leading blank, 82 characters remain, and the cut at 80 ends just behind
// the inner blank.
TEST(SafeExportName, Table) {
    // With 79 letters before it this makes 80 characters but 81 QString units, so a cut by
    // QString::size() would leave half a surrogate pair.
    const QString emoji = QStringLiteral("\U0001F600");  // two UTF-16 units, one code point
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {QStringLiteral("a<b>c:d\"e/f\\g|h?i*j"), QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
        {QStringLiteral("Zeile\nzwei\tdrei\x01"), QStringLiteral("Zeile_zwei_drei_")},
        {QStringLiteral("  . Fotos 2025 .. "), QStringLiteral("Fotos 2025")},
        {QStringLiteral(" .. . "), QStringLiteral("Aufgabe")},
        {QString(), QStringLiteral("Aufgabe")},
        // The cut comes after the trim, so the name may end in a blank again.
        {QStringLiteral(" ") + QString(79, QLatin1Char('x')) + QStringLiteral(" yz"),
         QString(79, QLatin1Char('x')) + QStringLiteral(" ")},
        // Counted in characters: 79 letters and an emoji fit, the emoji is never cut in half.
        {QString(79, QLatin1Char('x')) + emoji + emoji, QString(79, QLatin1Char('x')) + emoji},
        {QString(90, QChar(0x00E4)), QString(80, QChar(0x00E4))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_export_name(c.name), c.expected) << c.name.toStdString();
    }
}

// The suffix is added when the last path component has no dot. "Stand 1.2" therefore stays as it
// is, since ".2" counts as an extension, while the dot in the folder "anna.b" does not count and
// ".json" is appended.
TEST(JsonExportPath, Table) {
    const struct {
        const char* chosen;
        const char* expected;
    } cases[] = {
        {"/home/anna/Sicherung", "/home/anna/Sicherung.json"},
        {"/home/anna/Sicherung.json", "/home/anna/Sicherung.json"},
        {"/home/anna/Sicherung.txt", "/home/anna/Sicherung.txt"},
        {"/home/anna/Stand 1.2", "/home/anna/Stand 1.2"},
        {"/home/anna.b/Sicherung", "/home/anna.b/Sicherung.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainWindow::_json_export_path(QString::fromUtf8(c.chosen)), QString::fromUtf8(c.expected));
    }
}

// One call of the file dialog seam as the window made it, without the parent widget, so that tests
// can check which dialog was asked for and in what order.
struct Asked {
    FileDialog::Kind kind;
    QString caption;
    QString start;
    QString filter;
};

// Tests fill config first, build the window over it with create(), queue the dialog answers with
// choose() and then fire menu entries. The window changes this same config, so its effect can be
// read there directly, while store.load() shows what reached the disk.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        test::record_boxes(boxes, answer);
        // Answers come from the front of chosen, one for each dialog. With nothing queued the
        // handler returns an empty path, which the window takes as a cancelled dialog, so a test
        // has to call choose() before trigger().
        FileDialog::set_handler([this](FileDialog::Kind kind, QWidget*, const QString& caption, const QString& start,
                                       const QString& filter) {
            asked.push_back({kind, caption, start, filter});
            if (chosen.empty()) {
                return QString();
            }
            const QString path = chosen.front();
            chosen.pop_front();
            return path;
        });
        MainWindow::set_balloon_handler([](const QString&, const QString&, QSystemTrayIcon::MessageIcon, int) {});
    }
    void TearDown() override {
        // The window goes first, so that anything it raises while closing still meets the test
        // handlers. The handlers are static and capture this fixture, so they have to be cleared
        // before it is destroyed.
        test::close_window(window);
        MessageBox::set_handler({});
        FileDialog::set_handler({});
        MainWindow::set_balloon_handler({});
    }

    // Returns a reference into config.tasks, which the next push may invalidate. Tests that need a
    // task for longer keep a copy.
    SyncTask& add_task(const std::string& name) {
        // The number is the list size before the push, so the first task gets src-0 and dst-0 and
        // the second src-1 and dst-1.
        const std::string n = std::to_string(config.tasks.size());
        // Gives the source folder one file to synchronise. The target folder is not created here.
        dir.write("src-" + n + "/f.txt", "x");
        SyncTask task;
        task.name = name;
        task.source = dir / ("src-" + n);
        task.target = dir / ("dst-" + n);
        task.validate();
        config.tasks.push_back(task);
        return config.tasks.back();
    }

    // A store passed in replaces the fixture's own, which is how a test makes saving fail. The
    // engine is the fixture's, so a test can look into the same state store the window's runs
    // write to.
    void create(ConfigStore* with = nullptr) {
        MainWindow::Options options;
        options.coordinator.engine = engine;
        options.update_service = test::unreachable_update_service();
        window = std::make_unique<MainWindow>(config, with ? *with : store, nullptr, options);
    }

    void click(const char* name) { window->findChild<QPushButton*>(QString::fromLatin1(name))->click(); }
    void select_row(int row) { window->findChild<QTableWidget*>(QStringLiteral("task_table"))->setCurrentCell(row, 0); }
    // The menu's entries by their place: export selected, export all, import one, replace all.
    void trigger(int entry) {
        QList<QAction*> entries;
        for (QAction* action : window->findChild<QPushButton*>(QStringLiteral("transfer_button"))->menu()->actions()) {
            if (!action->isSeparator()) {
                entries.push_back(action);
            }
        }
        // A failed ASSERT leaves just this helper, not the test that called it. It also keeps the
        // index below from running past the end.
        ASSERT_EQ(entries.size(), 4);
        // The command runs to its end inside this call, with the seams answering at once, so
        // boxes, asked and config can be checked as soon as trigger() returns.
        entries[entry]->trigger();
    }
    void choose(const std::string& path) { chosen.push_back(QString::fromStdString(path)); }

    // Looks through the whole log rather than its newest row: column 1 is the action, 2 the level,
    // 3 the detail. An empty detail matches any text, so it cannot be used to demand an empty
    // cell.
    bool logged(const QString& action, const QString& level, const QString& detail = {}) const {
        auto* log = window->findChild<QTableWidget*>(QStringLiteral("log_table"));
        for (int row = 0; row < log->rowCount(); ++row) {
            if (log->item(row, 1)->text() == action && log->item(row, 2)->text() == level &&
                (detail.isEmpty() || log->item(row, 3)->text() == detail)) {
                return true;
            }
        }
        return false;
    }

    // Starts every task and waits up to ten seconds, returning false when time runs out. Both
    // conditions are needed, because a task can still be queued while nothing runs, as it is
    // behind a pause.
    bool run_all() {
        click("sync_all_button");
        return test::wait_until(
            [&] { return !window->coordinator->is_running() && window->coordinator->queued_task_ids().empty(); }, 10s,
            [] {
                // The wait blocks the GUI thread, so signals queued to it from workers arrive only
                // when events are processed here. Without this the end of a run might not be
                // noticed.
                QApplication::processEvents();
                std::this_thread::sleep_for(2ms);
            });
    }

    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse, so the folder also outlasts the store, the engine and the window.
    TempDir dir;
    ScopedEnv local_app_data{"LOCALAPPDATA", dir / "local"};
    // The save dialog's suggested path starts in the home folder, so this makes it predictable and
    // keeps it inside the temporary folder.
    ScopedEnv home{"HOME", dir / "home"};
    AppConfig config;
    ConfigStore store{dir / "local/Kestrune/config.json"};
    std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(dir / "state.json"));
    std::unique_ptr<MainWindow> window;
    std::vector<Box> boxes;
    std::vector<Asked> asked;
    std::deque<QString> chosen;
    // Read when a box opens, not when SetUp registers it: a test can switch to No halfway through
    // and back again.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
};

// The files are compared with what the core's export functions write for the same tasks, so the
// format itself is not spelled out here. What is checked here is the window's part: suggested
// name, dialog texts, box and log entry.
TEST_F(Transfer, ExportsWriteTheCoreFormatAndReport) {
    add_task("Fotos: 2025");
    add_task("Musik");
    create();
    trigger(0);  // nothing selected
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Keine Auswahl"));
    EXPECT_TRUE(asked.empty());

    select_row(0);
    // Chosen without an extension, so the file, the box and the log all have to name aufgabe.json.
    choose(dir / "aufgabe");
    trigger(0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, FileDialog::Kind::SAVE_FILE);
    EXPECT_EQ(asked[0].caption, QStringLiteral("Aufgabe exportieren"));
    // The task name passes through the file name rules, so "Fotos: 2025" is suggested as "Fotos_
    // 2025". The log entry below keeps the name with its colon.
    EXPECT_EQ(asked[0].start, QString::fromStdString(dir / "home/Kestrune-Fotos_ 2025.json"));
    EXPECT_EQ(asked[0].filter, QStringLiteral("JSON-Dateien (*.json)"));
    const QString single = QString::fromStdString(dir / "aufgabe.json");
    EXPECT_EQ(boxes.back().title, QStringLiteral("Export abgeschlossen"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Die Aufgabe wurde gespeichert unter:\n") + single);
    EXPECT_TRUE(logged(QStringLiteral("Aufgabe exportiert"), QStringLiteral("Erfolg"),
                       QStringLiteral("Fotos: 2025: ") + single));
    export_task(dir / "core.json", config.tasks[0]);
    EXPECT_EQ(dir.read("aufgabe.json"), dir.read("core.json"));

    choose(dir / "alle.json");
    trigger(1);
    EXPECT_EQ(asked.back().caption, QStringLiteral("Alle Aufgaben exportieren"));
    EXPECT_EQ(asked.back().start, QString::fromStdString(dir / "home/Kestrune-Aufgaben.json"));
    export_tasks(dir / "core-alle.json", config.tasks);
    EXPECT_EQ(dir.read("alle.json"), dir.read("core-alle.json"));
    EXPECT_EQ(boxes.back().text,
              QStringLiteral("Alle Aufgaben wurden gespeichert unter:\n") + QString::fromStdString(dir / "alle.json"));
    EXPECT_TRUE(logged(QStringLiteral("Alle Aufgaben exportiert"), QStringLiteral("Erfolg"),
                       QStringLiteral("2 Aufgaben: ") + QString::fromStdString(dir / "alle.json")));

    // Cancelled: no box, no entry. Unwritable: the error box, then the entry.
    const std::size_t boxes_before = boxes.size();
    trigger(1);
    EXPECT_EQ(boxes.size(), boxes_before);
    // The folder "fehlt" does not exist and the export does not create it, so writing fails.
    choose(dir / "fehlt/alle.json");
    trigger(1);
    ASSERT_EQ(boxes.size(), boxes_before + 1);
    EXPECT_EQ(boxes.back().icon, MessageBox::Icon::CRITICAL);
    EXPECT_EQ(boxes.back().title, QStringLiteral("Export fehlgeschlagen"));
    EXPECT_TRUE(logged(QStringLiteral("Alle Aufgaben exportiert"), QStringLiteral("Fehler"), boxes.back().text));
}

TEST_F(Transfer, ImportingOneTaskAddsItEachTime) {
    add_task("Vorhanden");
    // A copy, not the returned reference, so it survives the pop_back below and can be compared
    // later. The markup in the name has to appear in the box text character for character.
    SyncTask foreign = add_task("<a href=\"https://example.org\">Link</a>");
    export_task(dir / "eine.json", foreign);
    config.tasks.pop_back();
    create();

    choose(dir / "eine.json");
    choose(dir / "eine.json");
    trigger(2);
    trigger(2);
    EXPECT_EQ(asked[0].kind, FileDialog::Kind::OPEN_FILE);
    EXPECT_EQ(asked[0].caption, QStringLiteral("Einzelne Aufgabe laden"));
    EXPECT_EQ(asked[0].filter, QStringLiteral("JSON-Dateien (*.json);;Alle Dateien (*)"));
    ASSERT_EQ(config.tasks.size(), 3u);
    EXPECT_EQ(config.tasks[1].name, foreign.name);
    EXPECT_EQ(config.tasks[2].name, foreign.name);
    // Each import hands out a new id. If the id from the file were kept, loading the file twice
    // would give two tasks with the same id.
    EXPECT_NE(config.tasks[1].id, config.tasks[2].id);
    EXPECT_NE(config.tasks[1].id, foreign.id);
    EXPECT_EQ(store.load().tasks.size(), 3u);
    EXPECT_EQ(boxes.back().title, QStringLiteral("Import abgeschlossen"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("„") + QString::fromStdString(foreign.name) +
                                     QStringLiteral("“ wurde als neue Aufgabe hinzugefügt."));
    EXPECT_TRUE(logged(QStringLiteral("Aufgaben"), QStringLiteral("Erfolg"), QStringLiteral("Aufgabe importiert")));

    // The JSON breaks off after the colon, so parsing fails. The list then still holds the three
    // tasks from before.
    dir.write("kaputt.json", "{\"format\": ");
    choose(dir / "kaputt.json");
    trigger(2);
    EXPECT_EQ(boxes.back().title, QStringLiteral("Import fehlgeschlagen"));
    EXPECT_TRUE(logged(QStringLiteral("Aufgabe importiert"), QStringLiteral("Fehler"), boxes.back().text));
    EXPECT_EQ(config.tasks.size(), 3u);
}

// Both kinds of import change the list and then save it. When the save fails, the tasks, the table
// and the pending queue all have to be as they were.
TEST_F(Transfer, AFailedSaveTakesTheImportBack) {
    add_task("Vorhanden");
    SyncTask other = add_task("Neu");
    export_task(dir / "eine.json", other);
    export_tasks(dir / "alle.json", {other});
    config.tasks.pop_back();
    dir.write("blocker", "");
    // "blocker" is a plain file, so no folder of that name can be made and no config.json can be
    // written below it.
    ConfigStore broken(dir / "blocker/config.json");
    create(&broken);
    // What a quit during a run left, without the coordinator resuming it.
    config.settings.pending_queue = {config.tasks[0].id};
    const std::vector<SyncTask> before = config.tasks;

    choose(dir / "eine.json");
    trigger(2);
    EXPECT_EQ(boxes.back().title, QStringLiteral("Speicherfehler"));
    EXPECT_EQ(config.tasks, before);
    EXPECT_EQ(window->findChild<QTableWidget*>(QStringLiteral("task_table"))->rowCount(), 1);

    choose(dir / "alle.json");
    trigger(3);
    EXPECT_EQ(boxes.back().title, QStringLiteral("Speicherfehler"));
    EXPECT_EQ(config.tasks, before);
    // The queue refers to tasks by id. Taking back the task list alone would not be enough if the
    // replacement had changed the queue too.
    EXPECT_EQ(config.settings.pending_queue, std::vector<std::string>{before[0].id});
}

TEST_F(Transfer, ReplacingAllAsksAndIsRefusedWhileWorkIsPending) {
    add_task("Alt 1");
    add_task("Alt 2");
    // Each returned reference is copied into the list before the next call can move the tasks. The
    // resize below then leaves just the two old tasks in config.
    std::vector<SyncTask> file = {add_task("Neu 1"), add_task("Neu 2"), add_task("Neu 3")};
    // Set in the copy before the export, so the comparison after the import shows that the time of
    // the last run travels with the file.
    file[0].last_run = "2026-12-01T08:00:00";
    export_tasks(dir / "alle.json", file);
    export_tasks(dir / "leer.json", {});
    config.tasks.resize(2);
    create();

    // Waiting behind the pause counts as pending: refused before any file dialog.
    window->coordinator->set_paused(true);
    window->coordinator->enqueue(config.tasks[0].id);
    trigger(3);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Synchronisation läuft"));
    EXPECT_EQ(
        boxes[0].text,
        QStringLiteral("Alle Aufgaben können erst ersetzt werden, wenn keine Synchronisation läuft oder wartet."));
    EXPECT_TRUE(asked.empty());
    // The waiting task has to run to its end first, or the next attempt would be refused as well.
    window->coordinator->set_paused(false);
    ASSERT_TRUE(test::wait_until(
        [&] { return !window->coordinator->is_running() && window->coordinator->queued_task_ids().empty(); }, 10s,
        [] {
            QApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        }));

    // The file is read before the question is asked, since the box already names its three tasks.
    // With No the two old tasks stay.
    answer = QMessageBox::No;
    choose(dir / "alle.json");
    trigger(3);
    EXPECT_EQ(asked.back().caption, QStringLiteral("Alle Aufgaben laden"));
    EXPECT_EQ(boxes.back().title, QStringLiteral("Alle Aufgaben ersetzen"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Die Datei enthält 3 Aufgaben. Damit werden alle 2 vorhandenen "
                                                "Aufgaben ersetzt. Fortfahren?"));
    EXPECT_EQ(config.tasks.size(), 2u);

    answer = QMessageBox::Yes;
    choose(dir / "alle.json");
    trigger(3);
    ASSERT_EQ(config.tasks, file);  // ids and last runs as in the file
    EXPECT_EQ(boxes.back().text, QStringLiteral("3 Aufgaben wurden geladen."));
    EXPECT_EQ(store.load().tasks, file);
    EXPECT_TRUE(
        logged(QStringLiteral("Aufgaben"), QStringLiteral("Erfolg"), QStringLiteral("Alle Aufgaben importiert")));

    choose(dir / "leer.json");
    trigger(3);
    // A confirmed replacement shows two boxes, the question and then the result, so the question
    // is the last but one.
    EXPECT_EQ(boxes[boxes.size() - 2].text, QStringLiteral("Die Datei enthält 0 Aufgaben. Damit werden alle 3 "
                                                           "vorhandenen Aufgaben ersetzt. Fortfahren?"));
    EXPECT_TRUE(config.tasks.empty());
}

// An older backup brings back a task's id with another target: the state of the old folders must
// not make the mirror run delete the source's files as if they had gone from the new target.
TEST_F(Transfer, ReplacingAllForgetsTheStateOfReplacedFolders) {
    dir.write("quelle/a.txt", "a");
    dir.write("quelle/b/c.txt", "c");
    dir.write("anderes/d.txt", "d");
    dir.write("zweite-quelle/e.txt", "e");
    SyncTask mirror;
    mirror.name = "Spiegel";
    mirror.source = dir / "quelle";
    mirror.target = dir / "ziel";
    mirror.direction = SyncDirection::BIDIRECTIONAL;
    mirror.delete_mode = DeleteMode::MIRROR;
    mirror.validate();
    SyncTask kept = mirror;
    // The copy shares the mirror task's id, and the state store is asked by id. A default SyncTask
    // supplies a fresh one.
    kept.id = SyncTask().id;
    kept.name = "Bleibt";
    kept.source = dir / "zweite-quelle";
    kept.target = dir / "zweites-ziel";
    config.tasks = {mirror, kept};
    create();
    // This run records a state for both tasks. Without it the checks after the import would prove
    // nothing.
    ASSERT_TRUE(run_all());
    ASSERT_TRUE(engine->state_store()->contains(mirror.id));
    ASSERT_TRUE(engine->state_store()->contains(kept.id));

    SyncTask backup = mirror;
    // Same id and source, but the new target holds just d.txt. Against the old state, a.txt and
    // b/c.txt would look deleted there.
    backup.target = dir / "anderes";
    export_tasks(dir / "sicherung.json", {backup, kept});
    choose(dir / "sicherung.json");
    trigger(3);
    ASSERT_EQ(config.tasks.size(), 2u);
    EXPECT_FALSE(engine->state_store()->contains(mirror.id));
    EXPECT_TRUE(engine->state_store()->contains(kept.id));  // the same folders: its state stays

    // With the state forgotten, files found on one side count as new: a.txt and b/c.txt go to
    // "anderes", d.txt comes to "quelle", and nothing is removed.
    ASSERT_TRUE(run_all());
    EXPECT_EQ(dir.read("quelle/a.txt"), "a");
    EXPECT_EQ(dir.read("quelle/b/c.txt"), "c");
    EXPECT_EQ(dir.read("quelle/d.txt"), "d");
    EXPECT_EQ(dir.read("anderes/a.txt"), "a");
    EXPECT_EQ(dir.read("zweites-ziel/e.txt"), "e");
}

}  // namespace
}  // namespace kestrune
