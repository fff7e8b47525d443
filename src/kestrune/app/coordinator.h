#pragma once

// The background coordinator: a serial, persistent queue of runs on a worker of Qt's global thread
// pool, task runtime states and the overall status, the global pause, the interval schedule,
// automatic retries of blocked files and realtime triggers. Lives in the GUI thread; every slot and
// timer runs there. Uses QtCore only.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QRunnable>
#include <QString>

#include "core/config_store.h"
#include "core/models.h"
#include "core/realtime.h"
#include "core/sync_engine.h"

class QThreadPool;
class QTimer;

Q_DECLARE_METATYPE(kestrune::SyncResult)
Q_DECLARE_METATYPE(kestrune::TaskRuntimeState)
Q_DECLARE_METATYPE(std::vector<kestrune::HeldDeletions>)

namespace kestrune {

// (status name, display text) from all task states, the global pause and whether a run is going on.
std::pair<std::string, std::string> derive_overall_status(const std::vector<TaskRuntimeState>& states, bool paused,
                                                          bool running = false);

// Created in the GUI thread, so everything a worker emits arrives there as a queued call.
class WorkerSignals : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finished(const QString& task_id, const kestrune::SyncResult& result);
    void failed(const QString& task_id, const QString& detail);
};

// Runs one synchronisation on a pool thread. Shares ownership of the engine and the pause flag, so
// a worker that outlives the coordinator (quit while copying) uses nothing that was freed.
class SyncWorker : public QRunnable {
public:
    SyncWorker(SyncTask task, std::shared_ptr<SyncEngine> engine, std::shared_ptr<std::atomic<bool>> pause_event,
               WorkerSignals* signals, RunOptions options = {});
    void run() override;

private:
    SyncTask _task;
    std::shared_ptr<SyncEngine> _engine;
    std::shared_ptr<std::atomic<bool>> _pause_event;
    WorkerSignals* _signals;
    RunOptions _options;
};

// Carries watcher callbacks (any thread) into the GUI thread.
class RealtimeBridge : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void changed(const QString& task_id);
};

class SyncCoordinator : public QObject {
    Q_OBJECT

public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // What tests replace; defaults are the real engine, lock probe and clocks.
    struct Options {
        std::shared_ptr<SyncEngine> engine;
        std::shared_ptr<LockProbe> lock_probe;
        WallClock wall_clock;
        SteadyClock steady_clock;
    };

    SyncCoordinator(AppConfig& config, ConfigStore& config_store, QObject* parent = nullptr, Options options = {});
    ~SyncCoordinator() override;

    AppConfig& config;
    ConfigStore& config_store;
    const std::shared_ptr<SyncEngine> engine;
    QThreadPool* const pool;
    std::unique_ptr<RealtimeMonitor> monitor;

    // Runs the user asked for ("Jetzt synchronisieren", "Alle jetzt synchronisieren", the tray's
    // "Sync jetzt"): deletions such a run holds back are put to the user (mass_deletion_held).
    // Runs of the schedule, of realtime events, of retries and those restored from the saved queue
    // hold them back and only log them.
    void enqueue(const std::string& task_id);
    void enqueue_all();
    // The user's yes to the deletions a run held back: one more run of the task that carries out
    // up to that many on those sides (more are held back again). Kept in memory only, so a run
    // restored after a restart holds them back again.
    void enqueue_allowing_mass_delete(const std::string& task_id, const std::vector<HeldDeletions>& agreed);
    void stop();
    void set_paused(bool paused);
    void rebuild_monitors();
    void refresh_task_states();

    std::optional<std::string> running_task_id() const { return _running_task_id; }
    std::vector<std::string> queued_task_ids() const { return {_queue.begin(), _queue.end()}; }
    std::optional<std::string> paused_task_id() const { return _paused_task_id; }
    bool is_running() const { return _running_task_id.has_value(); }
    TaskRuntimeState task_state(const std::string& task_id) const;
    std::pair<std::string, std::string> current_overall_status() const;

    // Timer slots, public so tests can drive them with their own clocks.
    void _check_intervals();
    void _check_retries();
    void _on_realtime_event(const QString& task_id);

Q_SIGNALS:
    void progress_changed(int percent, const QString& text);
    void log_created(const QString& action, const QString& level, const QString& detail);
    void overall_status_changed(const QString& status_name, const QString& display_text);
    void task_state_changed(const QString& task_id, kestrune::TaskRuntimeState state);
    void lock_changed(const QString& summary);
    void idle_changed(bool idle);
    // The queue or the running task changed; the task table shows both.
    void queue_changed();
    // A run the user asked for held deletions back (logged as its errors). Emitted once the run
    // is completed, so the next one may start while the user decides.
    void mass_deletion_held(const QString& task_id, const std::vector<kestrune::HeldDeletions>& held);

private:
    // Who asked for a queued or running run, and what it may do.
    struct RunRequest {
        bool by_user = false;
        std::vector<HeldDeletions> allowed_deletions;  // what the user agreed to delete
    };

    void _enqueue(const std::string& task_id, RunRequest request);
    void _start_next();
    void _on_finished(const std::string& task_id, const SyncResult& result);
    void _hold_paused(const std::string& task_id, const QString& name, const SyncResult& result);
    void _record_run(SyncTask& task, const SyncResult& result);
    void _record_blocked(const std::string& task_id, const QString& name, const SyncResult& result);
    void _report_outcome(const std::string& task_id, const QString& name, const SyncResult& result);
    void _on_failed(const std::string& task_id, const QString& detail);
    void _complete_current();
    void _save_pending_queue();
    SyncTask* _task(const std::string& task_id);
    void _set_task_state(const std::string& task_id, TaskRuntimeState state);
    void _emit_overall_status();
    void _emit_lock_summary();

    void _log(const QString& action, const QString& level, const QString& detail);
    void _save();
    bool _is_queued(const std::string& task_id) const;
    void _clear_retry_backoff(const std::string& task_id);
    void _forget_retries(const std::string& task_id);

    std::shared_ptr<LockProbe> _lock_probe;
    WallClock _wall_clock;
    SteadyClock _steady_clock;
    std::shared_ptr<std::atomic<bool>> _pause_event;
    std::deque<std::string> _queue;
    // The requests of queued ids that carry more than a plain run; absent for the others.
    std::map<std::string, RunRequest> _requests;
    std::optional<std::string> _running_task_id;
    RunRequest _running_request;
    // The folders the running run works on: if the task is deleted or pointed elsewhere meanwhile,
    // what the run records belongs to folders the task no longer has.
    struct RunShape {
        std::string source;
        std::string target;
        SyncItemType item_type;
        SyncDirection direction;
        bool operator==(const RunShape&) const = default;
    };
    static RunShape _shape(const SyncTask& task) { return {task.source, task.target, task.item_type, task.direction}; }
    std::optional<RunShape> _running_shape;
    void _forget_state(const std::string& task_id, const QString& name);
    std::optional<std::string> _paused_task_id;
    std::map<std::string, TaskRuntimeState> _task_states;
    std::vector<std::pair<std::string, std::string>> _lock_messages;             // insertion order
    std::vector<std::pair<std::string, std::vector<std::string>>> _retry_tasks;  // insertion order
    std::map<std::string, int> _retry_attempts;
    std::map<std::string, std::chrono::steady_clock::time_point> _retry_cooldowns;
    std::map<std::string, std::chrono::steady_clock::time_point> _last_realtime_event;
    RealtimeBridge* _bridge = nullptr;
    QTimer* _schedule_timer = nullptr;
    QTimer* _retry_timer = nullptr;
    bool _stopped = false;
};

}  // namespace kestrune
