// Queue, worker, run outcomes, runtime states and the overall status.

#include "app/coordinator.h"

#include <algorithm>
#include <set>

#include <QThreadPool>
#include <QTimer>

#include "core/errors.h"
#include "core/local_time.h"
#include "platform/system.h"

namespace kestrune {
namespace {

constexpr int NEXT_RUN_DELAY_MS = 200;
constexpr int STOP_WAIT_MS = 1500;
constexpr int TRACE_LEVELS = 4;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(40);

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QString processes_text(const std::vector<LockingProcess>& processes) {
    if (processes.empty()) {
        return QStringLiteral("sperrender Prozess nicht ermittelbar");
    }
    QStringList parts;
    for (const auto& process : processes) {
        parts << QStringLiteral("%1 (PID %2)").arg(q(process.name)).arg(process.pid);
    }
    return parts.join(QStringLiteral(", "));
}

}  // namespace

std::pair<std::string, std::string> derive_overall_status(const std::vector<TaskRuntimeState>& states, bool paused,
                                                          bool running) {
    auto any = [&](TaskRuntimeState wanted) { return std::find(states.begin(), states.end(), wanted) != states.end(); };
    if (any(TaskRuntimeState::ERROR)) {
        return {"error", "Fehler"};
    }
    if (any(TaskRuntimeState::WAITING_FOR_RELEASE)) {
        return {"error", running ? "Synchronisierung läuft" : "Unvollständig – Dateien gesperrt"};
    }
    if (paused) {
        return {"paused", "Pausiert"};
    }
    if (!any(TaskRuntimeState::ACTIVE)) {
        return {"paused", "Inaktiv"};
    }
    return running ? std::pair<std::string, std::string>{"active", "Synchronisierung läuft"}
                   : std::pair<std::string, std::string>{"active", "Bereit"};
}

// ---- worker ----

SyncWorker::SyncWorker(SyncTask task, std::shared_ptr<SyncEngine> engine,
                       std::shared_ptr<std::atomic<bool>> pause_event, WorkerSignals* signals, RunOptions options)
    : _task(std::move(task)),
      _engine(std::move(engine)),
      _pause_event(std::move(pause_event)),
      _signals(signals),
      _options(options) {
    setAutoDelete(true);
}

void SyncWorker::run() {
    const QString id = q(_task.id);
    // The engine reports every file; far more than a screen shows. Passed on at most every
    // PROGRESS_INTERVAL, a full bar at once, and the last one held back before the result.
    std::optional<std::pair<int, std::string>> held;
    auto last_sent = std::chrono::steady_clock::time_point();
    const auto report = [&](int percent, const std::string& text) {
        const auto now = std::chrono::steady_clock::now();
        if (percent < 100 && now - last_sent < PROGRESS_INTERVAL) {
            held.emplace(percent, text);
            return;
        }
        held.reset();
        last_sent = now;
        Q_EMIT _signals->progress(percent, q(text));
    };
    const auto flush = [&] {
        if (held) {
            Q_EMIT _signals->progress(held->first, q(held->second));
            held.reset();
        }
    };
    try {
        SyncResult result = _engine->synchronize(
            _task, report, [this] { return _pause_event->load(); }, _options);
        flush();
        Q_EMIT _signals->finished(id, result);
    } catch (const UnavailablePathError& error) {
        flush();
        Q_EMIT _signals->failed(id, QString::fromUtf8(error.what()));
    } catch (const std::exception& error) {
        // The message, then where it arose: from this level inwards, innermost last.
        QString detail = QString::fromUtf8(error.what());
        std::vector<const char*> levels{"SyncWorker.run"};
        const auto trail = TraceScope::trail();
        levels.insert(levels.end(), trail.rbegin(), trail.rend());
        levels.resize(std::min<std::size_t>(levels.size(), TRACE_LEVELS));
        for (const char* level : levels) {
            detail += QStringLiteral("\nat ") + QString::fromUtf8(level);
        }
        flush();
        Q_EMIT _signals->failed(id, detail);
    }
}

// ---- coordinator ----

SyncCoordinator::SyncCoordinator(AppConfig& config_, ConfigStore& config_store_, QObject* parent, Options options)
    : QObject(parent),
      config(config_),
      config_store(config_store_),
      engine(options.engine ? options.engine : std::make_shared<SyncEngine>(std::make_shared<StateStore>())),
      pool(QThreadPool::globalInstance()),
      _lock_probe(options.lock_probe ? options.lock_probe : std::make_shared<LockProbe>()),
      _wall_clock(options.wall_clock ? options.wall_clock : WallClock([] { return std::chrono::system_clock::now(); })),
      _steady_clock(options.steady_clock ? options.steady_clock
                                         : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      _pause_event(std::make_shared<std::atomic<bool>>(false)) {
    qRegisterMetaType<SyncResult>();
    qRegisterMetaType<TaskRuntimeState>();
    qRegisterMetaType<std::vector<HeldDeletions>>();
    pool->setMaxThreadCount(std::max(2, pool->maxThreadCount()));

    for (const auto& task : config.tasks) {
        _task_states.emplace(task.id, task.enabled ? TaskRuntimeState::ACTIVE : TaskRuntimeState::PAUSED);
    }

    _bridge = new RealtimeBridge(this);
    connect(_bridge, &RealtimeBridge::changed, this, &SyncCoordinator::_on_realtime_event, Qt::QueuedConnection);
    RealtimeBridge* bridge = _bridge;
    monitor = std::make_unique<RealtimeMonitor>([bridge](const std::string& id) { Q_EMIT bridge->changed(q(id)); });

    for (const auto& id : config.settings.pending_queue) {
        const SyncTask* task = _task(id);
        if (task != nullptr && task->enabled && !_is_queued(id)) {
            _queue.push_back(id);
        }
    }
    if (config.settings.paused && !_queue.empty()) {
        _paused_task_id = _queue.front();
    }

    _schedule_timer = new QTimer(this);
    _schedule_timer->setInterval(30000);
    connect(_schedule_timer, &QTimer::timeout, this, &SyncCoordinator::_check_intervals);
    _schedule_timer->start();
    _retry_timer = new QTimer(this);
    _retry_timer->setInterval(10000);
    connect(_retry_timer, &QTimer::timeout, this, &SyncCoordinator::_check_retries);
    _retry_timer->start();

    rebuild_monitors();
}

SyncCoordinator::~SyncCoordinator() {
    // The bridge's callback must not outlive the bridge: end the watcher first.
    monitor->stop();
}

SyncTask* SyncCoordinator::_task(const std::string& task_id) {
    for (auto& task : config.tasks) {
        if (task.id == task_id) {
            return &task;
        }
    }
    return nullptr;
}

bool SyncCoordinator::_is_queued(const std::string& task_id) const {
    return std::find(_queue.begin(), _queue.end(), task_id) != _queue.end();
}

void SyncCoordinator::_log(const QString& action, const QString& level, const QString& detail) {
    Q_EMIT log_created(action, level, detail);
}

void SyncCoordinator::_save() {
    try {
        config_store.save(config);
    } catch (const ConfigError&) {
        // The configuration in memory stays authoritative; the next save writes everything.
    }
}

void SyncCoordinator::_clear_retry_backoff(const std::string& task_id) {
    _retry_attempts.erase(task_id);
    _retry_cooldowns.erase(task_id);
}

void SyncCoordinator::_forget_retries(const std::string& task_id) {
    std::erase_if(_retry_tasks, [&](const auto& entry) { return entry.first == task_id; });
    _clear_retry_backoff(task_id);
}

TaskRuntimeState SyncCoordinator::task_state(const std::string& task_id) const {
    auto it = _task_states.find(task_id);
    return it == _task_states.end() ? TaskRuntimeState::PAUSED : it->second;
}

std::pair<std::string, std::string> SyncCoordinator::current_overall_status() const {
    std::vector<TaskRuntimeState> states;
    for (const auto& [id, state] : _task_states) {
        states.push_back(state);
    }
    return derive_overall_status(states, config.settings.paused, is_running());
}

void SyncCoordinator::_set_task_state(const std::string& task_id, TaskRuntimeState state) {
    auto it = _task_states.find(task_id);
    if (it != _task_states.end() && it->second == state) {
        return;
    }
    _task_states[task_id] = state;
    Q_EMIT task_state_changed(q(task_id), state);
    _emit_overall_status();
}

void SyncCoordinator::_emit_overall_status() {
    const auto [name, text] = current_overall_status();
    Q_EMIT overall_status_changed(q(name), q(text));
}

void SyncCoordinator::_emit_lock_summary() {
    QStringList lines;
    for (std::size_t i = 0; i < _lock_messages.size() && i < 2; ++i) {
        lines << q(_lock_messages[i].second);
    }
    if (_lock_messages.size() > 2) {
        lines << QStringLiteral("Weitere %1 Aufgaben mit gesperrten Dateien. Details im Protokoll.")
                     .arg(_lock_messages.size() - 2);
    }
    Q_EMIT lock_changed(lines.join(QLatin1Char('\n')));
}

void SyncCoordinator::refresh_task_states() {
    std::set<std::string> ids;
    for (const auto& task : config.tasks) {
        ids.insert(task.id);
    }
    std::erase_if(_task_states, [&](const auto& entry) { return !ids.contains(entry.first); });
    std::erase_if(_retry_tasks, [&](const auto& entry) { return !ids.contains(entry.first); });
    std::erase_if(_retry_attempts, [&](const auto& entry) { return !ids.contains(entry.first); });
    std::erase_if(_retry_cooldowns, [&](const auto& entry) { return !ids.contains(entry.first); });
    std::erase_if(_lock_messages, [&](const auto& entry) { return !ids.contains(entry.first); });
    for (const auto& task : config.tasks) {
        const TaskRuntimeState desired = task.enabled ? TaskRuntimeState::ACTIVE : TaskRuntimeState::PAUSED;
        auto it = _task_states.find(task.id);
        if (!task.enabled || it == _task_states.end() || it->second == TaskRuntimeState::PAUSED) {
            _set_task_state(task.id, desired);
        }
        if (!task.enabled) {
            _forget_retries(task.id);
            std::erase_if(_lock_messages, [&](const auto& entry) { return entry.first == task.id; });
        }
    }
    std::erase_if(_queue, [&](const std::string& id) {
        const SyncTask* task = _task(id);
        return task == nullptr || !task->enabled;
    });
    std::erase_if(_requests, [&](const auto& entry) { return !_is_queued(entry.first); });
    _emit_overall_status();
    _emit_lock_summary();
}

void SyncCoordinator::enqueue(const std::string& task_id) {
    _enqueue(task_id, RunRequest{true, {}});
}

void SyncCoordinator::enqueue_allowing_mass_delete(const std::string& task_id,
                                                   const std::vector<HeldDeletions>& agreed) {
    _enqueue(task_id, RunRequest{true, agreed});
}

void SyncCoordinator::_enqueue(const std::string& task_id, RunRequest request) {
    const SyncTask* task = _task(task_id);
    if (task == nullptr || !task->enabled) {
        return;
    }
    _clear_retry_backoff(task_id);
    // A request joins the run of its task that is queued or under way, and what it asks for goes
    // with it. The run under way has its options already: a lifted limit needs a run of its own.
    const bool queued = _is_queued(task_id);
    const bool joins_running = _running_task_id == task_id && !queued && request.allowed_deletions.empty();
    const bool new_request = !queued && !joins_running;
    RunRequest& joined = joins_running ? _running_request : _requests[task_id];
    joined.by_user = joined.by_user || request.by_user;
    if (!request.allowed_deletions.empty()) {
        joined.allowed_deletions = request.allowed_deletions;  // the latest answer counts
    }
    if (config.settings.paused) {
        if (new_request) {
            _queue.push_back(task_id);
            _save_pending_queue();
            _set_task_state(task_id, TaskRuntimeState::PAUSED);
        }
        _log(QStringLiteral("Synchronisation"), QStringLiteral("Hinweis"),
             QStringLiteral("Kestrune ist pausiert. Aufgabe eingereiht."));
        return;
    }
    if (new_request) {
        _queue.push_back(task_id);
        _save_pending_queue();
        _set_task_state(task_id, TaskRuntimeState::ACTIVE);
    }
    _start_next();
}

void SyncCoordinator::enqueue_all() {
    if (config.settings.paused) {
        set_paused(false);
    }
    std::vector<std::string> ids;
    for (const auto& task : config.tasks) {
        if (task.enabled) {
            ids.push_back(task.id);
        }
    }
    for (const auto& id : ids) {
        enqueue(id);
    }
}

void SyncCoordinator::_start_next() {
    for (;;) {
        if (_running_task_id || config.settings.paused || _queue.empty() || _stopped) {
            return;
        }
        const std::string id = _queue.front();
        _queue.pop_front();
        RunRequest request;
        if (auto it = _requests.find(id); it != _requests.end()) {
            request = it->second;
            _requests.erase(it);
        }
        const SyncTask* task = _task(id);
        if (task == nullptr || !task->enabled) {
            continue;
        }
        _running_task_id = id;
        _running_request = request;
        _running_shape = _shape(*task);
        _paused_task_id.reset();
        _save_pending_queue();
        const QString name = q(task->name);
        Q_EMIT progress_changed(0, name + QStringLiteral(": Synchronisation wird gestartet …"));
        Q_EMIT idle_changed(false);
        _emit_overall_status();
        _log(name, QStringLiteral("Start"), QStringLiteral("Synchronisation gestartet."));
        _pause_event->store(false);

        // No parent: deleted once its last queued delivery has been handled.
        auto* signals = new WorkerSignals();
        connect(signals, &WorkerSignals::progress, this, &SyncCoordinator::progress_changed, Qt::QueuedConnection);
        connect(
            signals, &WorkerSignals::finished, this,
            [this](const QString& task_id, const SyncResult& result) { _on_finished(task_id.toStdString(), result); },
            Qt::QueuedConnection);
        connect(
            signals, &WorkerSignals::failed, this,
            [this](const QString& task_id, const QString& detail) { _on_failed(task_id.toStdString(), detail); },
            Qt::QueuedConnection);
        connect(signals, &WorkerSignals::finished, signals, &QObject::deleteLater, Qt::QueuedConnection);
        connect(signals, &WorkerSignals::failed, signals, &QObject::deleteLater, Qt::QueuedConnection);
        pool->start(new SyncWorker(*task, engine, _pause_event, signals, RunOptions{false, request.allowed_deletions}));
        return;
    }
}

void SyncCoordinator::_on_finished(const std::string& task_id, const SyncResult& result) {
    if (_stopped) {
        return;  // after stop nothing is processed any more; the saved queue says what was going on
    }
    SyncTask* task = _task(task_id);
    const bool same_folders = task != nullptr && _running_shape && *_running_shape == _shape(*task);
    if (!same_folders) {
        _forget_state(task_id, task != nullptr ? q(task->name) : QStringLiteral("Aufgabe"));
    }
    if (task == nullptr) {
        _complete_current();
        return;
    }
    const QString name = q(task->name);
    for (const auto& notice : result.notices) {
        _log(name, QStringLiteral("Hinweis"), q(notice));
    }
    if (result.paused) {
        _hold_paused(task_id, name, result);
        return;
    }
    if (same_folders) {
        _record_run(*task, result);
    } else {
        // The failed paths are those of the old folders; the time still counts for the schedule.
        SyncResult without_failures = result;
        without_failures.failed_relatives.clear();
        _record_run(*task, without_failures);
    }
    _record_blocked(task_id, name, result);
    _report_outcome(task_id, name, result);
    const RunRequest request = _running_request;
    _complete_current();
    // Held back on the folders the task has now: a run with the limit lifted would meet the same.
    if (request.by_user && same_folders && !result.held_deletions.empty()) {
        Q_EMIT mass_deletion_held(q(task_id), result.held_deletions);
    }
}

void SyncCoordinator::_forget_state(const std::string& task_id, const QString& name) {
    try {
        if (engine->state_store()->contains(task_id)) {
            engine->state_store()->remove(task_id);
        }
    } catch (const std::exception& error) {
        _log(name, QStringLiteral("Fehler"), QString::fromUtf8(error.what()));
    }
}

// A paused run goes back to the front of the queue and waits there for the user.
void SyncCoordinator::_hold_paused(const std::string& task_id, const QString& name, const SyncResult& result) {
    _paused_task_id = task_id;
    if (!_is_queued(task_id)) {
        _queue.push_front(task_id);
    }
    // The same run goes on later, asked for by whoever asked for it.
    RunRequest& resumed = _requests[task_id];
    resumed.by_user = resumed.by_user || _running_request.by_user;
    if (resumed.allowed_deletions.empty()) {
        resumed.allowed_deletions = _running_request.allowed_deletions;
    }
    _save_pending_queue();
    _set_task_state(task_id, TaskRuntimeState::PAUSED);
    _log(name, QStringLiteral("Pausiert"),
         QStringLiteral("Synchronisation bei %1 Dateien angehalten.").arg(result.copied));
    _running_task_id.reset();
    Q_EMIT progress_changed(0, name + QStringLiteral(": Pausiert – zum Fortsetzen klicken"));
    Q_EMIT idle_changed(true);
    _emit_overall_status();
}

// The finished run's time, its place in the saved queue, and the files that failed, which later
// runs ignore.
void SyncCoordinator::_record_run(SyncTask& task, const SyncResult& result) {
    task.last_run = local_iso_time(_wall_clock());
    auto& pending = config.settings.pending_queue;
    if (auto it = std::find(pending.begin(), pending.end(), task.id); it != pending.end()) {
        pending.erase(it);
    }
    if (!result.failed_relatives.empty()) {
        std::set<std::string> ignored(task.ignored_paths.begin(), task.ignored_paths.end());
        const std::set<std::string> before = ignored;
        for (const auto& relative : result.failed_relatives) {
            try {
                ignored.insert(_normalize_relative_path(relative));
            } catch (const ValidationError&) {
                // a path that cannot be ignored is left out
            }
        }
        if (ignored != before) {
            task.ignored_paths.assign(ignored.begin(), ignored.end());
        }
    }
    _save();
}

// Blocked files: their retry, the lock banner's message and the log; without any, the task's
// message leaves the banner.
void SyncCoordinator::_record_blocked(const std::string& task_id, const QString& name, const SyncResult& result) {
    auto lock_entry = std::find_if(_lock_messages.begin(), _lock_messages.end(),
                                   [&](const auto& entry) { return entry.first == task_id; });
    if (!result.blocked.empty()) {
        std::vector<std::string> paths;
        for (const auto& blocked : result.blocked) {
            paths.push_back(blocked.path);
        }
        auto retry = std::find_if(_retry_tasks.begin(), _retry_tasks.end(),
                                  [&](const auto& entry) { return entry.first == task_id; });
        if (retry != _retry_tasks.end()) {
            retry->second = std::move(paths);
        } else {
            _retry_tasks.emplace_back(task_id, std::move(paths));
        }
        const std::string message = std::to_string(result.copied) + " kopiert, " +
                                    std::to_string(result.blocked.size()) +
                                    " Dateien gesperrt – Sicherung unvollständig. Betroffene Dateien werden künftig "
                                    "automatisch ignoriert. Details im Protokoll.";
        if (lock_entry != _lock_messages.end()) {
            lock_entry->second = message;
        } else {
            _lock_messages.emplace_back(task_id, message);
        }
        _emit_lock_summary();
        _log(name, QStringLiteral("Blockiert"), q(message));
        for (const auto& blocked : result.blocked) {
            _log(name, QStringLiteral("Blockiert"),
                 q(blocked.path) + QStringLiteral(": ") + processes_text(blocked.processes));
        }
        _set_task_state(task_id, TaskRuntimeState::WAITING_FOR_RELEASE);
    } else {
        if (lock_entry != _lock_messages.end()) {
            _lock_messages.erase(lock_entry);
        }
        _emit_lock_summary();
    }
}

// The run's errors or its success in the log and the task's state.
void SyncCoordinator::_report_outcome(const std::string& task_id, const QString& name, const SyncResult& result) {
    if (!result.errors.empty()) {
        if (result.blocked.empty()) {
            _forget_retries(task_id);
        }
        for (const auto& error : result.errors) {
            _log(name, QStringLiteral("Fehler"), q(error));
        }
        _set_task_state(task_id, TaskRuntimeState::ERROR);
    } else if (result.blocked.empty()) {
        _forget_retries(task_id);
        _log(name, QStringLiteral("Erfolg"),
             QStringLiteral("%1 kopiert, %2 gelöscht, %3 Konfliktkopien")
                 .arg(result.copied)
                 .arg(result.deleted)
                 .arg(result.conflicts));
        _set_task_state(task_id, TaskRuntimeState::ACTIVE);
    }
}

void SyncCoordinator::_on_failed(const std::string& task_id, const QString& detail) {
    if (_stopped) {
        return;
    }
    const SyncTask* task = _task(task_id);
    const QString name = task != nullptr ? q(task->name) : QStringLiteral("Aufgabe");
    _forget_retries(task_id);
    std::erase_if(_lock_messages, [&](const auto& entry) { return entry.first == task_id; });
    _emit_lock_summary();
    _set_task_state(task_id, TaskRuntimeState::ERROR);
    _log(name, QStringLiteral("Fehler"), detail);
    _complete_current();
}

void SyncCoordinator::_complete_current() {
    _running_task_id.reset();
    Q_EMIT progress_changed(100, QStringLiteral("Abgeschlossen"));
    if (_queue.empty()) {
        Q_EMIT idle_changed(true);
        config.settings.pending_queue.clear();
        _save();
    }
    _emit_overall_status();
    QTimer::singleShot(NEXT_RUN_DELAY_MS, this, &SyncCoordinator::_start_next);
}

void SyncCoordinator::_save_pending_queue() {
    std::vector<std::string> pending;
    if (_running_task_id) {
        pending.push_back(*_running_task_id);
    }
    for (const auto& id : _queue) {
        if (std::find(pending.begin(), pending.end(), id) == pending.end()) {
            pending.push_back(id);
        }
    }
    config.settings.pending_queue = std::move(pending);
    _save();
    Q_EMIT queue_changed();
}

void SyncCoordinator::stop() {
    monitor->stop();
    if (_running_task_id && !_stopped) {
        _pause_event->store(true);
        _save_pending_queue();
        config.settings.paused = true;
        _save();
        _stopped = true;
        pool->waitForDone(STOP_WAIT_MS);
    }
}

}  // namespace kestrune
