// The main window built offscreen with the real coordinator, engine and configuration store on
// temporary trees; message boxes and tray balloons are answered through their seams.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>

#include "app/elided_label.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/task_rows.h"
#include "app/theme.h"
#include "app/update_controller.h"
#include "core/state_store.h"
#include "core/sync_engine_internal.h"
#include "core/updater/updater.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "app/window_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::ScopedEnv;
using test::TempDir;

TEST(PauseButtons, FirstMatchingRowDecides) {
    struct Case {
        bool paused, running, queue_empty;
        const char* button;
        const char* tray;
        bool enabled, primary;
    };
    const Case cases[] = {
        {true, true, false, "▶ Fortsetzen", "Fortsetzen", true, true},
        {true, false, true, "▶ Fortsetzen", "Fortsetzen", true, true},
        {false, true, true, "⏸ Pausieren", "Pausieren", true, false},
        {false, false, false, "⏸ Pausieren", "Pausieren", true, false},
        {false, false, true, "Pausieren", "Pausieren", false, false},
    };
    for (const Case& c : cases) {
        const PauseButtonState state = pause_button_state(c.paused, c.running, c.queue_empty);
        EXPECT_EQ(state.button_text, QString::fromUtf8(c.button)) << c.paused << c.running << c.queue_empty;
        EXPECT_EQ(state.tray_text, QString::fromUtf8(c.tray));
        EXPECT_EQ(state.enabled, c.enabled);
        EXPECT_EQ(state.primary, c.primary);
    }
}

TEST(TaskRows, CellTextsFollowTheTaskAndItsStatus) {
    SyncTask task;
    task.name = "Fotos";
    task.source = "C:\\Daten";
    task.target = "D:\\Sicherung";
    task.trigger = TriggerMode::INTERVAL;
    task.interval_minutes = 90;
    task.direction = SyncDirection::BIDIRECTIONAL;
    const TaskRowTexts idle = task_row_texts(task, {});
    EXPECT_EQ(idle.folders, QStringLiteral("C:\\Daten\n→  D:\\Sicherung"));
    EXPECT_EQ(idle.trigger, QStringLiteral("Alle 90 Min."));
    EXPECT_EQ(idle.direction, QStringLiteral("Bidirektional"));
    task.trigger = TriggerMode::REALTIME;
    task.direction = SyncDirection::ONE_WAY;
    EXPECT_EQ(task_row_texts(task, {}).trigger, QStringLiteral("Echtzeit"));
    EXPECT_EQ(task_row_texts(task, {}).direction, QStringLiteral("Einweg"));

    struct Case {
        TaskRowStatus status;
        const char* text;
        const char* tip;
    };
    const auto status = [](bool running, bool held, int position, bool paused, TaskRuntimeState state) {
        TaskRowStatus s;
        s.running = running;
        s.held = held;
        s.queue_position = position;
        s.globally_paused = paused;
        s.percent = 42;
        s.progress_text = QStringLiteral("Kopiere a.txt");
        s.state = state;
        return s;
    };
    using S = TaskRuntimeState;
    const Case cases[] = {
        {status(true, false, 0, true, S::ACTIVE), "🔄 Läuft (42%)", "Wird synchronisiert (42%)\nKopiere a.txt"},
        {status(false, true, 0, true, S::ACTIVE), "⏸ Pausiert",
         "Aufgabe pausiert – setzt beim Klick auf Fortsetzen fort."},
        {status(false, false, 2, true, S::ACTIVE), "⏸ Pausiert",
         "Aufgabe pausiert – setzt beim Klick auf Fortsetzen fort."},
        {status(false, false, 1, false, S::ACTIVE), "⏳ In Warteschlange (#1)", "Steht an Position 1 der Warteschlange"},
        {status(false, true, 0, false, S::ERROR), "Fehler", "Fehler"},
        {status(false, false, 0, true, S::PAUSED), "Pausiert", "Pausiert"},
        {status(false, false, 0, false, S::WAITING_FOR_RELEASE), "Wartet auf Freigabe", "Wartet auf Freigabe"},
        {status(false, false, 0, false, S::ACTIVE), "Aktiv", "Aktiv"},
    };
    for (const Case& c : cases) {
        const TaskRowTexts row = task_row_texts(task, c.status);
        EXPECT_EQ(row.status, QString::fromUtf8(c.text));
        EXPECT_EQ(row.status_tip, QString::fromUtf8(c.tip));
    }
}

TEST(TaskRows, LogTimeAndToolTips) {
    EXPECT_EQ(log_time_text(QDateTime(QDate(2025, 3, 5), QTime(14, 7, 9))), QStringLiteral("05.03.2025  14:07:09"));
    EXPECT_EQ(tool_tip_text(QString()), QString());
    // Shown as typed: escaped, never a link, line breaks kept.
    const QString tip = tool_tip_text(QStringLiteral("<a href=\"x\">x</a>\n&amp;"));
    EXPECT_TRUE(tip.contains(QStringLiteral("&lt;a href=&quot;x&quot;&gt;x&lt;/a&gt;\n&amp;amp;")));
    EXPECT_TRUE(Qt::mightBeRichText(tip));
}

TEST(ElidedLabelTest, ShortensInTheMiddleAndKeepsTheWholeText) {
    const QString text = QStringLiteral("Anfang/") + QString(200, QLatin1Char('x')) + QStringLiteral("/Ende.txt");
    ElidedLabel label(text);
    label.setFixedWidth(200);
    label.show();
    const QString shown = label.QLabel::text();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Anf")) && shown.endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(label.full_text(), text);
    EXPECT_EQ(label.accessibleName(), text);
    EXPECT_TRUE(label.toolTip().contains(text.toHtmlEscaped()));
    label.setFixedWidth(600);
    EXPECT_GT(label.QLabel::text().size(), shown.size());
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

struct Balloon {
    QString title;
    QString text;
    int ms;
};

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        test::record_boxes(boxes, answer);
        MainWindow::set_balloon_handler(
            [this](const QString& title, const QString& text, QSystemTrayIcon::MessageIcon, int ms) {
                balloons.push_back({title, text, ms});
            });
    }

    void TearDown() override {
        test::close_window(window);
        MessageBox::set_handler({});
        MainWindow::set_balloon_handler({});
    }

    SyncTask& add_task(const std::string& name, int files = 1) {
        SyncTask task;
        task.name = name;
        task.source = dir / ("src-" + std::to_string(config.tasks.size()));
        task.target = dir / ("dst-" + std::to_string(config.tasks.size()));
        for (int i = 0; i < files; ++i) {
            dir.write("src-" + std::to_string(config.tasks.size()) + "/f" + std::to_string(i) + ".txt", "x");
        }
        config.tasks.push_back(task);
        return config.tasks.back();
    }

    void create() {
        MainWindow::Options options;
        options.coordinator.engine = engine;
        options.update_service = test::unreachable_update_service();
        window = std::make_unique<MainWindow>(config, store, nullptr, options);
    }

    // Every operation of a run takes `delay`.
    void slow_down(std::chrono::milliseconds delay) {
        engine->set_fault_injector([delay](const Operation&) { std::this_thread::sleep_for(delay); });
    }

    template <typename T>
    T* find(const char* name) const {
        T* child = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // A mirroring task whose target holds the `files` files of its source, as after a run, and
    // whose source has lost the first `removed` of them since.
    SyncTask& add_shrunk_mirror(const std::string& name, int files, int removed) {
        SyncTask& task = add_task(name, files);
        task.delete_mode = DeleteMode::MIRROR;
        EXPECT_TRUE(SyncEngine(std::make_shared<StateStore>(dir / "other-state.json")).synchronize(task).successful());
        for (int i = 0; i < removed; ++i) {
            std::filesystem::remove(task.source + "/f" + std::to_string(i) + ".txt");
        }
        return task;
    }

    static long files_in(const std::string& folder) {
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    }

    int rows_of_level(const QString& level) const {
        int rows = 0;
        for (int row = 0; row < log_view()->rowCount(); ++row) {
            rows += log_view()->item(row, 2)->text() == level ? 1 : 0;
        }
        return rows;
    }

    bool idle() const { return !window->coordinator->is_running() && window->coordinator->queued_task_ids().empty(); }

    QAction* action(const char* name) const { return find<QAction>(name); }
    QTableWidget* tasks() const { return find<QTableWidget>("task_table"); }
    QTableWidget* log_view() const { return find<QTableWidget>("log_table"); }

    bool logged(const QString& action_text, const QString& level, const QString& detail = {}) const {
        QTableWidget* table = log_view();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 1)->text() == action_text && table->item(row, 2)->text() == level &&
                (detail.isEmpty() || table->item(row, 3)->text() == detail)) {
                return true;
            }
        }
        return false;
    }

    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        return test::wait_until(done, timeout, [] {
            QApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        });
    }

    void expect_sync_controls(bool enabled) {
        EXPECT_EQ(find<QPushButton>("sync_all_button")->isEnabled(), enabled);
        EXPECT_EQ(find<QPushButton>("sync_selected_button")->isEnabled(), enabled);
        EXPECT_EQ(action("tray_sync_action")->isEnabled(), enabled);
        EXPECT_EQ(action("tray_update_action")->isEnabled(), enabled);
        EXPECT_EQ(find<QPushButton>("update_button")->isEnabled(), enabled);
    }

    TempDir dir;
    ScopedEnv local_app_data{"LOCALAPPDATA", dir / "local"};
    AppConfig config;
    ConfigStore store{dir / "local/Kestrune/config.json"};
    std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(dir / "state.json"));
    std::unique_ptr<MainWindow> window;
    std::vector<Box> boxes;
    std::vector<Balloon> balloons;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
};

TEST_F(Window, FrameAndPageSwitching) {
    create();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrune"));
    EXPECT_EQ(window->minimumSize(), QSize(1040, 680));
    EXPECT_EQ(window->size(), QSize(1220, 800));
    EXPECT_EQ(find<QWidget>("Sidebar")->width(), 226);
    auto* stack = find<QStackedWidget>("stack");
    // The cards of the settings page carry headings of that name too.
    auto* title = find<QWidget>("Header")->findChild<QLabel*>(QStringLiteral("PageTitle"));
    ASSERT_NE(title, nullptr);
    auto* subtitle = find<ElidedLabel>("PageSubtitle");
    auto* log_button = find<QPushButton>("nav_button_1");
    ASSERT_EQ(stack->count(), 3);
    EXPECT_EQ(title->text(), QStringLiteral("Synchronisationsaufgaben"));
    // The header has room for the whole subtitle at the window's first size.
    window->show();
    QApplication::processEvents();
    EXPECT_EQ(subtitle->QLabel::text(), subtitle->full_text());
    log_button->click();
    EXPECT_EQ(stack->currentIndex(), 1);
    EXPECT_EQ(title->text(), QStringLiteral("Aktivitätsprotokoll"));
    EXPECT_EQ(subtitle->full_text(), QStringLiteral("Erfolge, Konflikte und Fehler transparent nachvollziehen"));
    log_button->click();  // the page already shown: its button stays checked
    EXPECT_TRUE(log_button->isChecked());
    EXPECT_FALSE(find<QPushButton>("nav_button_0")->isChecked());
    find<QPushButton>("settings_nav_button")->click();
    EXPECT_EQ(stack->currentIndex(), 2);
    EXPECT_EQ(title->text(), QStringLiteral("Einstellungen"));
    EXPECT_EQ(subtitle->full_text(), QStringLiteral("Darstellung und Windows-Integration anpassen"));
    EXPECT_FALSE(log_button->isChecked());

    QStringList entries;
    for (QAction* entry : window->tray->contextMenu()->actions()) {
        entries << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
    }
    EXPECT_EQ(entries,
              (QStringList{QStringLiteral("Öffnen"), QStringLiteral("Sync jetzt"), QStringLiteral("Pausieren"),
                           QStringLiteral("Nach Updates suchen"), QStringLiteral("-"), QStringLiteral("Beenden")}));
    EXPECT_TRUE(window->tray->isVisible());
}

TEST_F(Window, CloseHidesWithABalloonMinimiseWithoutAndQuitCloses) {
    create();
    window->show();
    window->close();
    EXPECT_FALSE(window->isVisible());
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, QStringLiteral("Kestrune minimiert"));
    EXPECT_EQ(balloons[0].text, QStringLiteral("Kestrune bleibt im Infobereich aktiv."));
    EXPECT_EQ(balloons[0].ms, 2500);

    window->show_from_tray();
    EXPECT_TRUE(window->isVisible());
    window->setWindowState(Qt::WindowMinimized);  // as the window manager does it
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(balloons.size(), 1u);
    window->show_from_tray();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    window->request_quit();
    EXPECT_FALSE(window->tray->isVisible());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(balloons.size(), 1u);
}

TEST_F(Window, ControlsFollowARunAndThePause) {
    add_task("Langsam", 20);
    create();
    auto* header_pause = find<QPushButton>("header_pause_button");
    auto* dock_pause = find<QPushButton>("DockPauseButton");
    expect_sync_controls(true);
    EXPECT_FALSE(header_pause->isEnabled());
    EXPECT_EQ(dock_pause->text(), QStringLiteral("Pausieren"));
    EXPECT_FALSE(action("pause_action")->isEnabled());

    slow_down(50ms);
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] { return window->coordinator->is_running(); }));
    expect_sync_controls(false);
    EXPECT_EQ(header_pause->text(), QStringLiteral("⏸ Pausieren"));
    EXPECT_TRUE(dock_pause->isEnabled());
    ASSERT_TRUE(wait([&] { return tasks()->item(0, 4)->text().startsWith(QStringLiteral("🔄 Läuft (")); }));

    header_pause->click();
    EXPECT_EQ(header_pause->text(), QStringLiteral("▶ Fortsetzen"));
    EXPECT_EQ(dock_pause->text(), QStringLiteral("▶ Fortsetzen"));
    EXPECT_TRUE(dock_pause->property("primary").toBool());
    EXPECT_EQ(action("pause_action")->text(), QStringLiteral("Fortsetzen"));
    ASSERT_TRUE(wait([&] { return !window->coordinator->is_running(); }));
    expect_sync_controls(true);
    EXPECT_EQ(tasks()->item(0, 4)->text(), QStringLiteral("⏸ Pausiert"));
    EXPECT_EQ(find<QLabel>("StatusPill")->text(), QStringLiteral("Pausiert"));
    EXPECT_EQ(window->tray->toolTip(), QStringLiteral("Kestrune – Pausiert"));
    EXPECT_TRUE(find<QLabel>("StatusPill")->styleSheet().contains(QStringLiteral("#E0525D")));

    slow_down(0ms);
    dock_pause->click();
    ASSERT_TRUE(wait([&] {
        return !window->coordinator->is_running() && window->coordinator->queued_task_ids().empty() &&
               find<QProgressBar>("progress_bar")->value() == 100;
    }));
    expect_sync_controls(true);
    EXPECT_EQ(header_pause->text(), QStringLiteral("Pausieren"));
    EXPECT_FALSE(header_pause->property("primary").toBool());
    EXPECT_EQ(find<ElidedLabel>("progress_text")->full_text(), QStringLiteral("Abgeschlossen"));
    EXPECT_TRUE(logged(QStringLiteral("Langsam"), QStringLiteral("Erfolg")));
}

TEST_F(Window, ATaskQueuedBehindARunShowsItsPlace) {
    add_task("Erste", 10);
    add_task("Zweite", 1);
    create();
    slow_down(50ms);
    tasks()->setCurrentCell(0, 0);
    find<QPushButton>("sync_selected_button")->click();
    ASSERT_TRUE(wait([&] { return window->coordinator->is_running(); }));
    tasks()->setCurrentCell(1, 0);
    window->coordinator->enqueue(config.tasks[1].id);
    EXPECT_EQ(tasks()->item(1, 4)->text(), QStringLiteral("⏳ In Warteschlange (#1)"));
    EXPECT_EQ(tasks()->currentRow(), 1);  // the rebuild keeps the selection
}

// A run that ends while the pause holds queued tasks sends no idle report; the controls must
// still come back.
TEST_F(Window, ControlsComeBackWhenARunEndsUnderThePause) {
    add_task("Erste", 1);
    add_task("Zweite", 1);
    create();
    slow_down(400ms);
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] { return window->coordinator->is_running(); }));
    std::this_thread::sleep_for(100ms);  // the run's one operation is under way
    find<QPushButton>("header_pause_button")->click();
    ASSERT_TRUE(wait([&] { return !window->coordinator->is_running(); }));
    QApplication::processEvents();
    EXPECT_FALSE(window->coordinator->queued_task_ids().empty());
    expect_sync_controls(true);
}

TEST_F(Window, OutsideTextsStayPlain) {
    const QString hostile = QStringLiteral("<a href=\"https://example.invalid\">x</a>");
    add_task(hostile.toStdString());
    create();
    QTableWidgetItem* name = tasks()->item(0, 0);
    EXPECT_EQ(name->text(), hostile);
    EXPECT_EQ(name->data(Qt::UserRole).toString().toStdString(), config.tasks[0].id);
    EXPECT_FALSE(name->toolTip().contains(hostile));
    EXPECT_TRUE(name->toolTip().contains(hostile.toHtmlEscaped()));

    Q_EMIT window->coordinator->lock_changed(hostile + QStringLiteral("\nZeile 2\nZeile 3"));
    auto* banner = find<QLabel>("LockBanner");
    EXPECT_EQ(banner->textFormat(), Qt::PlainText);
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(banner->text().count(QLatin1Char('\n')), 2);
    Q_EMIT window->coordinator->lock_changed(QString());
    EXPECT_TRUE(banner->isHidden());

    window->_update_progress(5, hostile);
    EXPECT_EQ(find<ElidedLabel>("progress_text")->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>("StatusPill")->textFormat(), Qt::PlainText);
    window->_append_log(hostile, QStringLiteral("Fehler"), hostile);
    EXPECT_FALSE(log_view()->item(0, 3)->toolTip().contains(hostile));

    tasks()->setCurrentCell(0, 0);
    answer = QMessageBox::No;
    find<QPushButton>("delete_task_button")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Soll „") + hostile +
                                 QStringLiteral("“ wirklich gelöscht werden? Dateien werden dabei nicht entfernt."));
}

TEST_F(Window, DeleteRemovesTaskAndStateAndSaveFailureIsReported) {
    const std::string id = add_task("Weg").id;
    add_task("Bleibt");
    create();
    window->coordinator->engine->state_store()->set(id, {StateEntry{"a.txt", {}, {}}});
    find<QPushButton>("delete_task_button")->click();  // nothing selected
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Keine Auswahl"));

    tasks()->setCurrentCell(0, 0);
    answer = QMessageBox::No;
    find<QPushButton>("delete_task_button")->click();
    EXPECT_EQ(config.tasks.size(), 2u);

    answer = QMessageBox::Yes;
    find<QPushButton>("delete_task_button")->click();
    ASSERT_EQ(config.tasks.size(), 1u);
    EXPECT_EQ(config.tasks[0].name, "Bleibt");
    EXPECT_EQ(tasks()->rowCount(), 1);
    EXPECT_FALSE(StateStore(dir / "state.json").contains(id));
    EXPECT_TRUE(logged(QStringLiteral("Aufgaben"), QStringLiteral("Erfolg"), QStringLiteral("Aufgabe gelöscht")));
    EXPECT_EQ(store.load().tasks.size(), 1u);

    // A configuration that cannot be written: the box, no log entry, the table as it was.
    dir.write("blocker", "");
    ConfigStore broken(dir / "blocker/config.json");
    MainWindow other(config, broken, nullptr);
    const int rows_before = other.findChild<QTableWidget*>(QStringLiteral("task_table"))->rowCount();
    other.findChild<QTableWidget*>(QStringLiteral("task_table"))->setCurrentCell(0, 0);
    boxes.clear();
    other.findChild<QPushButton*>(QStringLiteral("delete_task_button"))->click();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, QStringLiteral("Speicherfehler"));
    EXPECT_EQ(config.tasks.size(), 1u);  // the deletion that could not be saved is undone
    EXPECT_EQ(other.findChild<QTableWidget*>(QStringLiteral("task_table"))->rowCount(), rows_before);
    EXPECT_EQ(other.findChild<QTableWidget*>(QStringLiteral("log_table"))->rowCount(), 0);
    other.coordinator->stop();
}

// A run still going when its task is deleted must not leave a state behind for the old id.
TEST_F(Window, DeletingARunningTaskLeavesNoState) {
    SyncTask& task = add_task("Läuft", 10);
    task.direction = SyncDirection::BIDIRECTIONAL;  // only these keep a state
    const std::string id = task.id;
    create();
    slow_down(30ms);
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] { return window->coordinator->is_running(); }));
    tasks()->setCurrentCell(0, 0);
    answer = QMessageBox::Yes;
    find<QPushButton>("delete_task_button")->click();
    ASSERT_TRUE(config.tasks.empty());
    ASSERT_TRUE(wait([&] { return !window->coordinator->is_running(); }));
    QApplication::processEvents();
    EXPECT_FALSE(engine->state_store()->contains(id));
    EXPECT_FALSE(StateStore(dir / "state.json").contains(id));
}

// A run the user started asks before it deletes most of a side; one of the schedule only logs.
TEST_F(Window, HeldDeletionsAreAskedAboutAfterAManualRunOnly) {
    SyncTask& task = add_shrunk_mirror("Viele", 30, 16);
    task.trigger = TriggerMode::INTERVAL;
    const std::string target = task.target;
    const QString question = QStringLiteral("16 von 30 Dateien in %1 löschen?").arg(QString::fromStdString(target));
    const QString held =
        QStringLiteral("Viele Löschungen zurückgehalten – 16 von 30 Dateien: %1").arg(QString::fromStdString(target));
    create();
    window->coordinator->_check_intervals();
    ASSERT_TRUE(wait([&] { return idle() && logged(QStringLiteral("Viele"), QStringLiteral("Fehler"), held); }));
    QApplication::processEvents();
    EXPECT_TRUE(boxes.empty());

    answer = QMessageBox::No;
    tasks()->setCurrentCell(0, 0);
    find<QPushButton>("sync_selected_button")->click();
    ASSERT_TRUE(wait([&] { return boxes.size() == 1; }));
    EXPECT_EQ(boxes[0].icon, MessageBox::Icon::QUESTION);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Viele Löschungen"));
    EXPECT_EQ(boxes[0].text, question);
    EXPECT_EQ(rows_of_level(QStringLiteral("Fehler")), 2);
    // No further run follows a no.
    EXPECT_FALSE(wait([&] { return !idle(); }, 400ms));
    EXPECT_EQ(rows_of_level(QStringLiteral("Start")), 2);
    EXPECT_EQ(files_in(target), 30);

    answer = QMessageBox::Yes;
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] {
        return idle() && logged(QStringLiteral("Viele"), QStringLiteral("Erfolg"),
                                QStringLiteral("0 kopiert, 16 gelöscht, 0 Konfliktkopien"));
    }));
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(rows_of_level(QStringLiteral("Start")), 4);
    EXPECT_EQ(files_in(target), 14);
}

// The real box: it starts on "Nein", shows the folder as typed, and the queue goes on while it is
// open.
TEST_F(Window, TheQuestionStartsOnNoAndRunsGoOnMeanwhile) {
    const std::string target = add_shrunk_mirror("<b>Viele</b>", 12, 7).target;
    add_task("Danach", 1);
    MessageBox::set_handler(nullptr);
    create();
    test::SeenBox seen;
    QTimer::singleShot(0, qApp, [&] {
        test::answer_next_box(QMessageBox::No, seen,
                              [&] { return idle() && logged(QStringLiteral("Danach"), QStringLiteral("Erfolg")); });
    });
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] { return !seen.title.isEmpty(); }, 20s));
    EXPECT_EQ(seen.title, QStringLiteral("Viele Löschungen"));
    EXPECT_EQ(seen.text, QStringLiteral("7 von 12 Dateien in %1 löschen?").arg(QString::fromStdString(target)));
    EXPECT_EQ(seen.default_button, QMessageBox::No);
    EXPECT_EQ(seen.label_format, Qt::PlainText);
    QApplication::processEvents();
    EXPECT_TRUE(idle());
    EXPECT_EQ(files_in(target), 12);
}

// A yes given to folders the task no longer has would delete in others.
TEST_F(Window, AYesForATaskChangedMeanwhileRunsNothing) {
    SyncTask& task = add_shrunk_mirror("Viele", 12, 7);
    const std::string target = task.target;
    create();
    MessageBox::set_handler([this](MessageBox::Icon, QWidget*, const QString&, const QString&) {
        config.tasks[0].target = dir / "anderswo";
        return QMessageBox::Yes;
    });
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] {
        return logged(QStringLiteral("Viele"), QStringLiteral("Hinweis"),
                      QStringLiteral("Löschungen nicht ausgeführt: Die Aufgabe wurde inzwischen geändert."));
    }));
    EXPECT_FALSE(wait([&] { return !idle(); }, 400ms));
    EXPECT_EQ(rows_of_level(QStringLiteral("Start")), 1);
    EXPECT_EQ(files_in(target), 12);
}

// Only the coordinator's reports are the running task's; a download shows in the dock alone.
TEST_F(Window, UpdateProgressStaysOutOfTheTaskRow) {
    add_task("Lange", 20);
    create();
    slow_down(50ms);
    find<QPushButton>("sync_all_button")->click();
    ASSERT_TRUE(wait([&] { return tasks()->item(0, 4)->text().startsWith(QStringLiteral("🔄")); }));
    window->coordinator->set_paused(true);  // hold the row still
    ASSERT_TRUE(wait([&] { return !window->coordinator->is_running(); }));
    const QString status = tasks()->item(0, 4)->text();
    Q_EMIT window->updater->progress(77, QStringLiteral("Installer wird heruntergeladen …"));
    EXPECT_EQ(find<QProgressBar>("progress_bar")->value(), 77);
    EXPECT_EQ(tasks()->item(0, 4)->text(), status);
}

TEST_F(Window, LogKeepsTheNewestThousandRowsAndScrollsOncePerBurst) {
    create();
    auto* table = log_view();
    for (int i = 0; i < 1001; ++i) {
        window->_append_log(QStringLiteral("Aktion"), QStringLiteral("Hinweis"), QString::number(i));
    }
    EXPECT_EQ(table->rowCount(), 1000);
    EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("1"));
    EXPECT_EQ(table->item(999, 3)->text(), QStringLiteral("1000"));
    EXPECT_EQ(table->item(0, 0)->text().size(), QStringLiteral("05.03.2025  14:07:09").size());

    window->show();
    find<QPushButton>("nav_button_1")->click();
    QApplication::processEvents();
    table->scrollToTop();
    // A spy, not a lambda on the stack: the table emits again while the window is torn down.
    QSignalSpy scrolls(table->verticalScrollBar(), &QScrollBar::valueChanged);
    for (int i = 0; i < 10; ++i) {
        window->_append_log(QStringLiteral("Aktion"), QStringLiteral("Hinweis"), QStringLiteral("burst"));
    }
    EXPECT_EQ(scrolls.count(), 0);
    ASSERT_TRUE(wait([&] { return scrolls.count() > 0; }, 2s));
    EXPECT_EQ(table->verticalScrollBar()->value(), table->verticalScrollBar()->maximum());

    find<QPushButton>("clear_log_button")->click();
    EXPECT_EQ(table->rowCount(), 0);
    window->_append_log(QStringLiteral("A"), QStringLiteral("Erfolg"), QStringLiteral("danach"));
    EXPECT_EQ(table->rowCount(), 1);
}

// The program runs on without update checks; asking for one says why instead of doing nothing.
TEST_F(Window, UnusableUpdateSourceIsLoggedAndExplainedOnAManualCheck) {
    if (!UPDATE_URL_OVERRIDE) {
        GTEST_SKIP() << "only a build for testing takes the server from the environment";
    }
    ScopedEnv url{"KESTRUNE_UPDATE_URL", "http://example.invalid/"};
    MainWindow::Options options;  // the update source of the environment
    options.coordinator.engine = engine;
    window = std::make_unique<MainWindow>(config, store, nullptr, options);
    EXPECT_EQ(window->updater, nullptr);
    EXPECT_TRUE(logged(QStringLiteral("Update"), QStringLiteral("Fehler")));
    EXPECT_TRUE(find<QPushButton>("sync_all_button")->isEnabled());
    for (const char* name : {"tray_update_action", "update_button"}) {
        SCOPED_TRACE(name);
        boxes.clear();
        if (QAction* entry = window->findChild<QAction*>(QString::fromLatin1(name))) {
            ASSERT_TRUE(entry->isEnabled());
            entry->trigger();
        } else {
            ASSERT_TRUE(find<QPushButton>(name)->isEnabled());
            find<QPushButton>(name)->click();
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, QStringLiteral("Update nicht möglich"));
        EXPECT_EQ(boxes[0].text, QStringLiteral("Die Updatequelle muss eine gültige HTTPS-Adresse sein."));
    }
    // Neither the automatic check nor its retry does anything.
    window->_automatic_update_check();
    EXPECT_FALSE(window->findChild<QTimer*>(QStringLiteral("update_retry_timer"))->isActive());
}

// The mark of a known update must be read whole in the sidebar's fixed width: the text cut short
// hid "UPDATE" itself.
TEST_F(Window, TheUpdateMarkFitsInTheSidebar) {
    const QString previous_sheet = qApp->styleSheet();
    apply_theme(*qApp, config.settings);
    create();
    window->show();
    window->_set_update_indicator("2.0.0");
    QApplication::processEvents();
    QPushButton* button = window->settings_nav_button;
    EXPECT_EQ(button->text(), QStringLiteral("Einstellungen  •  UPDATE"));
    EXPECT_LE(button->sizeHint().width(), button->width());
    qApp->setStyleSheet(previous_sheet);
}

TEST_F(Window, RealtimeWatchThatFailsAtStartReachesTheLog) {
    SyncTask& task = add_task("Echtzeit");
    task.trigger = TriggerMode::REALTIME;
    task.source = dir / "fehlt";
    create();
    EXPECT_TRUE(logged(QStringLiteral("Echtzeit"), QStringLiteral("Fehler")));
    EXPECT_EQ(find<QLabel>("StatusPill")->text(), QStringLiteral("Fehler"));
    EXPECT_TRUE(find<QLabel>("StatusPill")->styleSheet().contains(QStringLiteral("#F0B84B")));
}

}  // namespace
}  // namespace kestrune
