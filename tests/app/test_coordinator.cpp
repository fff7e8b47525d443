// The coordinator in a QCoreApplication with real temporary trees and the real engine.

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>

#include "app/coordinator.h"
#include "core/errors.h"
#include "core/sync_engine_internal.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The coordinator's signals arrive through the event loop: it turns while the test waits.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(done, timeout, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    });
}

struct LogEntry {
    QString action, level, detail;
};

class LockTable : public LockProbe {
public:
    bool is_file_locked(const std::string& path) override {
        std::lock_guard lock(mutex);
        return locked.contains(path);
    }
    std::vector<LockingProcess> find_locking_processes(const std::string&) override { return {}; }
    void set_locked(std::set<std::string> paths) {
        std::lock_guard lock(mutex);
        locked = std::move(paths);
    }

private:
    std::mutex mutex;
    std::set<std::string> locked;
};

class Coordinator : public ::testing::Test {
protected:
    void SetUp() override {
        probe = std::make_shared<LockTable>();
        engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(dir / "sync-state.json"), probe);
    }

    void TearDown() override {
        if (coordinator) {
            coordinator->stop();
        }
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    SyncTask& add_task(const std::string& name, int files = 1) {
        SyncTask task;
        task.id = name;
        task.name = name;
        task.source = dir / ("src-" + name);
        task.target = dir / ("dst-" + name);
        for (int i = 0; i < files; ++i) {
            dir.write("src-" + name + "/f" + std::to_string(i) + ".txt", "x");
        }
        task.validate();
        config.tasks.push_back(task);
        return config.tasks.back();
    }

    void create() {
        SyncCoordinator::Options options;
        options.engine = engine;
        options.lock_probe = probe;
        options.wall_clock = [this] { return wall_now; };
        options.steady_clock = [this] { return steady_now; };
        coordinator = std::make_unique<SyncCoordinator>(config, store, nullptr, options);
        QObject::connect(coordinator.get(), &SyncCoordinator::log_created,
                         [this](const QString& a, const QString& l, const QString& d) {
                             log.push_back({a, l, d});
                         });
    }

    bool logged(const char* action, const char* level, const char* detail = "") const {
        return std::any_of(log.begin(), log.end(), [&](const LogEntry& e) {
            return e.action == QString::fromUtf8(action) && e.level == QString::fromUtf8(level) &&
                   (*detail == 0 || e.detail == QString::fromUtf8(detail));
        });
    }

    long count_level(const char* level) const {
        return std::count_if(log.begin(), log.end(),
                             [&](const LogEntry& e) { return e.level == QString::fromUtf8(level); });
    }

    bool idle() const { return !coordinator->is_running() && coordinator->queued_task_ids().empty(); }

    // A mirroring task whose target holds the `files` files of its source, as after a run.
    SyncTask& add_mirrored_task(const std::string& name, int files) {
        SyncTask& task = add_task(name, files);
        task.delete_mode = DeleteMode::MIRROR;
        EXPECT_TRUE(SyncEngine(std::make_shared<StateStore>(dir / "other-state.json")).synchronize(task).successful());
        return task;
    }

    // Removes the source's files f{first} to f{last - 1}: a mirror would delete them in the target.
    void remove_sources(const std::string& name, int first, int last) {
        for (int i = first; i < last; ++i) {
            fs::remove(dir / ("src-" + name + "/f" + std::to_string(i) + ".txt"));
        }
    }

    // The user's files in a folder: the markers of bidirectional tasks are the program's own.
    long files_in(const std::string& folder) const { return static_cast<long>(dir.files(folder).size()); }

    std::string held_message(int count, int files, const std::string& folder) const {
        return "Viele Löschungen zurückgehalten – " + std::to_string(count) + " von " + std::to_string(files) +
               " Dateien: " + dir / folder;
    }

    // Every operation takes `delay`: a slow engine without a large tree.
    void slow_down(std::chrono::milliseconds delay) {
        engine->set_fault_injector([delay](const Operation&) { std::this_thread::sleep_for(delay); });
    }

    TempDir dir;
    AppConfig config;
    ConfigStore store{dir / "data/config.json"};
    std::shared_ptr<LockTable> probe;
    std::shared_ptr<SyncEngine> engine;
    std::unique_ptr<SyncCoordinator> coordinator;
    std::vector<LogEntry> log;
    std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point steady_now = std::chrono::steady_clock::now();
};

TEST(OverallStatus, DerivationTable) {
    using S = TaskRuntimeState;
    struct Case {
        std::vector<S> states;
        bool paused, running;
        std::string name, text;
    };
    for (const auto& c : std::vector<Case>{
             {{}, false, false, "paused", "Inaktiv"},
             {{}, true, false, "paused", "Pausiert"},
             {{S::PAUSED}, false, false, "paused", "Inaktiv"},
             {{S::ERROR, S::ACTIVE}, false, true, "error", "Fehler"},
             {{S::WAITING_FOR_RELEASE, S::ACTIVE}, false, true, "error", "Synchronisierung läuft"},
             {{S::WAITING_FOR_RELEASE, S::ACTIVE}, false, false, "error", "Unvollständig – Dateien gesperrt"},
             {{S::WAITING_FOR_RELEASE}, true, false, "error", "Unvollständig – Dateien gesperrt"},
             {{S::ACTIVE}, true, true, "paused", "Pausiert"},
             {{S::ACTIVE, S::PAUSED}, false, true, "active", "Synchronisierung läuft"},
             {{S::ACTIVE}, false, false, "active", "Bereit"},
         }) {
        EXPECT_EQ(std::make_pair(c.name, c.text), derive_overall_status(c.states, c.paused, c.running));
    }
}

TEST_F(Coordinator, QueueOrderDuplicatesAndTheGapBetweenRuns) {
    add_task("a");
    add_task("b");
    add_task("off").enabled = false;
    create();
    QSignalSpy states(coordinator.get(), &SyncCoordinator::task_state_changed);
    coordinator->enqueue("nobody");
    coordinator->enqueue("off");
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(coordinator->is_running());

    slow_down(100ms);
    coordinator->enqueue("a");
    coordinator->enqueue("b");
    coordinator->enqueue("a");
    coordinator->enqueue("b");
    EXPECT_EQ(std::optional<std::string>("a"), coordinator->running_task_id());
    EXPECT_EQ(std::vector<std::string>{"b"}, coordinator->queued_task_ids());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), config.settings.pending_queue);

    QElapsedTimer gap;
    ASSERT_TRUE(wait_until([&] { return logged("a", "Erfolg"); }));
    gap.start();
    ASSERT_TRUE(wait_until([&] { return logged("b", "Start"); }));
    EXPECT_GE(gap.elapsed(), 180);
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(logged("a", "Erfolg", "1 kopiert, 0 gelöscht, 0 Konfliktkopien"));
    EXPECT_TRUE(config.settings.pending_queue.empty());
    EXPECT_TRUE(config.tasks[0].last_run.has_value());
    EXPECT_EQ(0, states.count());  // both stayed ACTIVE
    EXPECT_EQ("x", dir.read("dst-b/f0.txt"));
    // Everything was saved.
    EXPECT_EQ(config, store.load());
}

TEST_F(Coordinator, PauseMidRunAndResume) {
    add_task("a", 40);
    create();
    slow_down(20ms);
    QSignalSpy idle_spy(coordinator.get(), &SyncCoordinator::idle_changed);
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "dst-a/f2.txt"); }));
    coordinator->set_paused(true);
    ASSERT_TRUE(wait_until([&] { return logged("a", "Pausiert"); }));
    EXPECT_TRUE(logged("Status", "Hinweis", "Synchronisation pausiert."));
    EXPECT_EQ(std::vector<std::string>{"a"}, coordinator->queued_task_ids());
    EXPECT_EQ(std::optional<std::string>("a"), coordinator->paused_task_id());
    EXPECT_EQ(TaskRuntimeState::PAUSED, coordinator->task_state("a"));
    EXPECT_FALSE(coordinator->is_running());
    EXPECT_EQ(true, idle_spy.last().at(0).toBool());
    EXPECT_EQ("paused", coordinator->current_overall_status().first);

    // While paused, requests are queued with a notice and nothing starts.
    coordinator->enqueue("a");
    EXPECT_TRUE(logged("Synchronisation", "Hinweis", "Kestrune ist pausiert. Aufgabe eingereiht."));
    EXPECT_FALSE(coordinator->is_running());

    engine->set_fault_injector({});
    coordinator->set_paused(false);
    EXPECT_TRUE(logged("Status", "Erfolg", "Synchronisation fortgesetzt."));
    ASSERT_TRUE(wait_until([&] { return logged("a", "Erfolg"); }));
    EXPECT_EQ(TaskRuntimeState::ACTIVE, coordinator->task_state("a"));
    EXPECT_FALSE(config.settings.paused);
}

TEST_F(Coordinator, ResumingWithNothingPendingQueuesEveryEnabledTask) {
    add_task("a");
    add_task("b");
    create();
    coordinator->set_paused(true);
    coordinator->set_paused(false);
    ASSERT_TRUE(wait_until([&] { return logged("b", "Erfolg"); }));
    EXPECT_TRUE(logged("a", "Erfolg"));
}

TEST_F(Coordinator, FailedFilesAreIgnoredFromNowOnAndBlockedFilesWait) {
    SyncTask& task = add_task("a", 3);
    task.ignored_paths = {"zzz"};
    create();
    QSignalSpy lock_spy(coordinator.get(), &SyncCoordinator::lock_changed);
    engine->set_fault_injector([&](const Operation& op) {
        if (op.relative == "f2.txt") {
            throw OsError(EACCES, 32, op.target());
        }
        if (op.relative == "f0.txt") {
            throw OsError(EIO, 0, op.target());
        }
    });
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Fehler"); }));
    const std::string blocked = dir / "dst-a/f2.txt";
    EXPECT_EQ((std::vector<std::string>{"f0.txt", "f2.txt", "zzz"}), config.tasks[0].ignored_paths);
    EXPECT_TRUE(logged("a", "Blockiert",
                       "1 kopiert, 1 Dateien gesperrt – Sicherung unvollständig. Betroffene Dateien werden künftig "
                       "automatisch ignoriert. Details im Protokoll."));
    EXPECT_TRUE(logged("a", "Blockiert", (blocked + ": sperrender Prozess nicht ermittelbar").c_str()));
    EXPECT_EQ(TaskRuntimeState::ERROR, coordinator->task_state("a"));  // errors and blocked files
    ASSERT_GE(lock_spy.count(), 1);
    EXPECT_TRUE(lock_spy.last().at(0).toString().startsWith(QStringLiteral("1 kopiert, 1 Dateien gesperrt")));
    EXPECT_EQ(config, store.load());
}

TEST_F(Coordinator, RetriesWaitForReleaseWithGrowingCooldowns) {
    add_task("a", 1);
    create();
    const std::string blocked = dir / "dst-a/f0.txt";
    probe->set_locked({blocked});
    engine->set_fault_injector([&](const Operation& op) {
        if (op.kind == KIND_COPY) {
            throw OsError(EACCES, 32, op.target());
        }
    });
    auto run_and_wait = [&] {
        const auto starts = count_level("Start");
        coordinator->_check_retries();
        const bool started = wait_until([&] { return count_level("Start") > starts; }, 300ms);
        wait_until([&] { return idle(); });
        return started;
    };
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Blockiert"); }));
    EXPECT_EQ(TaskRuntimeState::WAITING_FOR_RELEASE, coordinator->task_state("a"));
    EXPECT_EQ("Unvollständig – Dateien gesperrt", coordinator->current_overall_status().second);

    EXPECT_FALSE(run_and_wait());  // still locked
    probe->set_locked({});
    // The ignore list now holds the file, so make the next runs block again on another file.
    config.tasks[0].ignored_paths.clear();
    EXPECT_TRUE(run_and_wait());
    EXPECT_TRUE(
        logged("Automatischer Versuch", "Hinweis", "Blockierte oder nicht erreichbare Datei wird erneut geprüft."));
    for (int seconds : {30, 60, 120, 240}) {
        config.tasks[0].ignored_paths.clear();
        steady_now += std::chrono::seconds(seconds - 1);
        EXPECT_FALSE(run_and_wait()) << seconds;  // cooldown not over yet
        steady_now += 1s;
        EXPECT_TRUE(run_and_wait()) << seconds;
    }
    steady_now += 300s;
    coordinator->_check_retries();
    coordinator->_check_retries();
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const LogEntry& e) {
                  return e.detail == QStringLiteral(
                                         "Automatische Wiederholungen vorübergehend ausgesetzt. Bitte sperrende "
                                         "Programme schließen.");
              }));
    EXPECT_TRUE(logged("a", "Hinweis"));
}

TEST_F(Coordinator, IntervalSchedule) {
    SyncTask& due = add_task("due");
    due.trigger = TriggerMode::INTERVAL;
    due.interval_minutes = 10;
    SyncTask& future = add_task("future");
    future.trigger = TriggerMode::INTERVAL;
    future.interval_minutes = 10;
    SyncTask& broken = add_task("zone");
    broken.trigger = TriggerMode::INTERVAL;
    broken.last_run = "2026-01-01T10:00:00+02:00";
    add_task("manual");
    create();
    wall_now = std::chrono::system_clock::now();
    auto stamp = [](std::chrono::system_clock::time_point when) {
        std::time_t t = std::chrono::system_clock::to_time_t(when);
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(text);
    };
    config.tasks[0].last_run = stamp(wall_now - 10min);
    config.tasks[1].last_run = stamp(wall_now + 5min);  // clock set back
    slow_down(50ms);
    coordinator->_check_intervals();
    EXPECT_EQ(std::optional<std::string>("due"), coordinator->running_task_id());
    EXPECT_EQ(std::vector<std::string>{"zone"}, coordinator->queued_task_ids());
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    config.tasks[1].last_run = stamp(wall_now - 9min);
    coordinator->_check_intervals();
    EXPECT_FALSE(coordinator->is_running());  // every run was stamped just now, none is due
    config.tasks[1].last_run = stamp(wall_now - 11min);
    coordinator->_check_intervals();
    EXPECT_EQ(std::optional<std::string>("future"), coordinator->running_task_id());
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    coordinator->set_paused(true);
    coordinator->_check_intervals();
    EXPECT_TRUE(coordinator->queued_task_ids().empty());
}

TEST_F(Coordinator, RealtimeEventsQueueOncePerBurst) {
    add_task("rt");
    create();
    slow_down(0ms);
    QElapsedTimer timer;
    timer.start();
    coordinator->_on_realtime_event(QStringLiteral("rt"));
    steady_now += 1500ms;
    coordinator->_on_realtime_event(QStringLiteral("rt"));  // same burst: dropped
    ASSERT_TRUE(wait_until([&] { return logged("rt", "Start"); }));
    EXPECT_GE(timer.elapsed(), 1150);
    EXPECT_LT(timer.elapsed(), 2000);
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    steady_now += 2500ms;
    coordinator->_on_realtime_event(QStringLiteral("rt"));
    ASSERT_TRUE(wait_until([&] { return count_level("Start") == 2; }));
}

TEST_F(Coordinator, TaskDeletedDuringItsRunLeavesNoTrace) {
    add_task("a", 5);
    add_task("b");
    create();
    slow_down(40ms);
    coordinator->enqueue("a");
    config.tasks.erase(config.tasks.begin());
    coordinator->refresh_task_states();
    ASSERT_TRUE(wait_until([&] { return idle() && !coordinator->is_running(); }));
    EXPECT_FALSE(logged("a", "Erfolg"));
    EXPECT_EQ(TaskRuntimeState::PAUSED, coordinator->task_state("a"));
}

TEST_F(Coordinator, FailureDetailCarriesWhereItArose) {
    add_task("a").direction = SyncDirection::BIDIRECTIONAL;
    fs::create_directories(dir / "sync-state.json");  // the state cannot be written
    create();
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return logged("a", "Fehler"); }));
    const QString detail = log.back().detail;
    EXPECT_TRUE(detail.contains(QStringLiteral("\nat SyncWorker.run\nat SyncEngine.synchronize\nat StateStore.set")))
        << detail.toStdString();
    EXPECT_EQ(TaskRuntimeState::ERROR, coordinator->task_state("a"));
    EXPECT_FALSE(config.tasks[0].last_run.has_value());
    config.tasks.clear();
    coordinator->refresh_task_states();
    EXPECT_EQ("paused", coordinator->current_overall_status().first);
}

TEST_F(Coordinator, StopDuringARunIsResumedPausedAtTheNextStart) {
    add_task("a", 3);
    add_task("b");
    create();
    slow_down(2500ms);  // the worker outlives the 1500 ms wait
    coordinator->enqueue("a");
    coordinator->enqueue("b");
    QElapsedTimer timer;
    timer.start();
    coordinator->stop();
    coordinator->stop();
    EXPECT_LT(timer.elapsed(), 2500);
    coordinator.reset();  // destroyed while the worker still runs

    AppConfig restored = store.load();
    EXPECT_TRUE(restored.settings.paused);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), restored.settings.pending_queue);
    config = restored;
    QThreadPool::globalInstance()->waitForDone();  // the old worker still uses the injector
    engine->set_fault_injector({});
    create();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), coordinator->queued_task_ids());
    EXPECT_EQ(std::optional<std::string>("a"), coordinator->paused_task_id());
    EXPECT_FALSE(coordinator->is_running());
}

// The user asked for the run: the window is told once the run is logged and done, and a yes runs it
// once more with the limit lifted for that run alone.
TEST_F(Coordinator, HeldDeletionsOfAUserRunAreAskedAboutAndAYesCarriesThemOut) {
    add_mirrored_task("a", 30);
    create();
    QSignalSpy held(coordinator.get(), &SyncCoordinator::mass_deletion_held);
    std::vector<bool> idle_when_asked;
    QObject::connect(coordinator.get(), &SyncCoordinator::mass_deletion_held, coordinator.get(),
                     [&] { idle_when_asked.push_back(idle() && logged("a", "Fehler")); });
    remove_sources("a", 0, 16);
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return held.count() == 1; }));
    EXPECT_EQ(QStringLiteral("a"), held[0][0].toString());
    EXPECT_EQ((std::vector<HeldDeletions>{{dir / "dst-a", 16, 30}}), held[0][1].value<std::vector<HeldDeletions>>());
    EXPECT_EQ(std::vector<bool>{true}, idle_when_asked);
    EXPECT_TRUE(logged("a", "Fehler", held_message(16, 30, "dst-a").c_str()));
    EXPECT_EQ(TaskRuntimeState::ERROR, coordinator->task_state("a"));
    EXPECT_EQ(30, files_in("dst-a"));

    coordinator->enqueue_allowing_mass_delete("a", held[0][1].value<std::vector<HeldDeletions>>());
    ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Erfolg"); }));
    EXPECT_TRUE(logged("a", "Erfolg", "0 kopiert, 16 gelöscht, 0 Konfliktkopien"));
    EXPECT_EQ(14, files_in("dst-a"));
    EXPECT_EQ(TaskRuntimeState::ACTIVE, coordinator->task_state("a"));

    // The next run has the limit again.
    remove_sources("a", 16, 24);
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return held.count() == 2; }));
    EXPECT_EQ((std::vector<HeldDeletions>{{dir / "dst-a", 8, 14}}), held[1][1].value<std::vector<HeldDeletions>>());
    EXPECT_EQ(14, files_in("dst-a"));
}

// Runs nobody asked for at that moment hold the deletions back, log them and ask nothing; nor does
// a yes survive a restart.
class BackgroundRun : public Coordinator, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackgroundRun, HoldsDeletionsBackWithoutAsking) {
    const std::string trigger = GetParam();
    SyncTask& task = add_mirrored_task("a", 12);
    if (trigger == "interval") {
        task.trigger = TriggerMode::INTERVAL;
    }
    if (trigger == "restart") {
        config.settings.paused = true;
        create();
        coordinator->enqueue_allowing_mass_delete("a", {{dir / "dst-a", 12, 12}});
        ASSERT_EQ(std::vector<std::string>{"a"}, config.settings.pending_queue);
        coordinator.reset();
        config = store.load();
    }
    create();
    QSignalSpy held(coordinator.get(), &SyncCoordinator::mass_deletion_held);
    if (trigger == "retry") {
        // A first run leaves a blocked file to retry, before any source file is gone.
        dir.write("src-a/new.txt", "n");
        engine->set_fault_injector([](const Operation& op) {
            if (op.relative == "new.txt") {
                throw OsError(EACCES, 32, op.target());
            }
        });
        coordinator->enqueue("a");
        ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Blockiert"); }));
        engine->set_fault_injector({});
    }
    remove_sources("a", 0, 7);
    if (trigger == "interval") {
        coordinator->_check_intervals();
    } else if (trigger == "realtime") {
        coordinator->_on_realtime_event(QStringLiteral("a"));
    } else if (trigger == "retry") {
        coordinator->_check_retries();
    } else {
        coordinator->set_paused(false);
    }
    ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Fehler"); }));
    EXPECT_TRUE(logged("a", "Fehler", held_message(7, 12, "dst-a").c_str()));
    QCoreApplication::processEvents();
    EXPECT_EQ(0, held.count());
    EXPECT_EQ(12, files_in("dst-a"));
}

INSTANTIATE_TEST_SUITE_P(Triggers, BackgroundRun, ::testing::Values("interval", "realtime", "retry", "restart"));

// A target swapped for another folder under the same path is taken for a new one: its missing files
// are copied back instead of being deleted on the source, and the run says so without failing.
TEST_F(Coordinator, NoticesAreLoggedAndLeaveTheRunSuccessful) {
    SyncTask& task = add_task("a", 3);
    task.direction = SyncDirection::BIDIRECTIONAL;
    task.delete_mode = DeleteMode::MIRROR;
    create();
    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Erfolg"); }));
    fs::rename(dir / "dst-a", dir / "dst-a-old");
    dir.write("dst-a/f0.txt", "x");
    log.clear();

    coordinator->enqueue("a");
    ASSERT_TRUE(wait_until([&] { return idle() && logged("a", "Erfolg"); }));
    EXPECT_TRUE(logged("a", "Hinweis"));
    EXPECT_EQ(0, count_level("Fehler"));
    EXPECT_EQ(TaskRuntimeState::ACTIVE, coordinator->task_state("a"));
    EXPECT_EQ(3, files_in("src-a"));
    EXPECT_EQ(3, files_in("dst-a"));
}

TEST_F(Coordinator, LockSummaryOfThreeTasks) {
    for (const char* name : {"a", "b", "c"}) {
        add_task(name);
    }
    create();
    QSignalSpy lock_spy(coordinator.get(), &SyncCoordinator::lock_changed);
    engine->set_fault_injector([](const Operation& op) { throw OsError(EACCES, 33, op.target()); });
    coordinator->enqueue("a");
    coordinator->enqueue("b");
    coordinator->enqueue("c");
    ASSERT_TRUE(wait_until([&] { return idle() && logged("c", "Blockiert"); }));
    const QStringList lines = lock_spy.last().at(0).toString().split(QLatin1Char('\n'));
    ASSERT_EQ(3, lines.size());
    EXPECT_EQ(QStringLiteral("Weitere 1 Aufgaben mit gesperrten Dateien. Details im Protokoll."), lines[2]);
    config.tasks[0].enabled = false;
    coordinator->refresh_task_states();
    EXPECT_EQ(2, lock_spy.last().at(0).toString().split(QLatin1Char('\n')).size());
    EXPECT_EQ(TaskRuntimeState::PAUSED, coordinator->task_state("a"));
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
