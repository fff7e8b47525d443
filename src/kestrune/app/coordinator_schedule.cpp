// The global pause, the interval schedule, automatic retries of blocked files and realtime triggers.

#include <algorithm>

#include <QTimer>

#include "app/coordinator.h"
#include "core/local_time.h"

namespace kestrune {
namespace {

constexpr int MAX_RETRIES = 5;
constexpr std::size_t MAX_PROBED_PATHS = 10;
constexpr auto REALTIME_QUIET_GAP = std::chrono::seconds(2);
constexpr int REALTIME_DELAY_MS = 1200;

QString q_name_or_id(const SyncTask* task, const std::string& task_id) {
    return QString::fromStdString(task != nullptr ? task->name : task_id);
}

}  // namespace

void SyncCoordinator::set_paused(bool paused) {
    config.settings.paused = paused;
    if (paused) {
        _pause_event->store(true);
        _save_pending_queue();
        _log(QStringLiteral("Status"), QStringLiteral("Hinweis"), QStringLiteral("Synchronisation pausiert."));
    } else {
        _pause_event->store(false);
        _paused_task_id.reset();
        _log(QStringLiteral("Status"), QStringLiteral("Erfolg"), QStringLiteral("Synchronisation fortgesetzt."));
        if (_queue.empty() && !config.settings.pending_queue.empty()) {
            for (const auto& id : config.settings.pending_queue) {
                const SyncTask* task = _task(id);
                if (task != nullptr && task->enabled && !_is_queued(id)) {
                    _queue.push_back(id);
                }
            }
        }
        if (_queue.empty() && !is_running()) {
            for (const auto& task : config.tasks) {
                if (task.enabled) {
                    _queue.push_back(task.id);
                }
            }
        }
        _start_next();
    }
    _save();
    _emit_overall_status();
    refresh_task_states();
}

void SyncCoordinator::_check_intervals() {
    if (config.settings.paused) {
        return;
    }
    const auto now = _wall_clock();
    std::vector<std::string> due;
    for (const auto& task : config.tasks) {
        if (!task.enabled || task.trigger != TriggerMode::INTERVAL) {
            continue;
        }
        const auto last_run = task.last_run ? parse_local_time(*task.last_run) : std::nullopt;
        if (!last_run || now - *last_run >= std::chrono::minutes(task.interval_minutes)) {
            due.push_back(task.id);
        }
    }
    for (const auto& id : due) {
        _enqueue(id, {});
    }
}

void SyncCoordinator::_check_retries() {
    if (config.settings.paused || is_running()) {
        return;
    }
    const auto now = _steady_clock();
    std::vector<std::string> ready;
    for (const auto& [task_id, paths] : _retry_tasks) {
        if (auto cooldown = _retry_cooldowns.find(task_id);
            cooldown != _retry_cooldowns.end() && now < cooldown->second) {
            continue;
        }
        int& attempts = _retry_attempts[task_id];
        if (attempts >= MAX_RETRIES) {
            if (attempts == MAX_RETRIES) {
                const SyncTask* task = _task(task_id);
                _log(q_name_or_id(task, task_id), QStringLiteral("Hinweis"),
                     QStringLiteral("Automatische Wiederholungen vorübergehend ausgesetzt. Bitte sperrende Programme "
                                    "schließen."));
                attempts = MAX_RETRIES + 1;
            }
            continue;
        }
        const std::size_t probed = std::min(paths.size(), MAX_PROBED_PATHS);
        const bool all_locked = std::all_of(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(probed),
                                            [&](const std::string& path) { return _lock_probe->is_file_locked(path); });
        if (!all_locked) {
            ready.push_back(task_id);
        }
    }
    for (const auto& task_id : ready) {
        std::erase_if(_retry_tasks, [&](const auto& entry) { return entry.first == task_id; });
        const int attempts = _retry_attempts[task_id] + 1;
        const auto cooldown = std::chrono::seconds(std::min(300, 30 << std::min(attempts - 1, 4)));
        _log(QStringLiteral("Automatischer Versuch"), QStringLiteral("Hinweis"),
             QStringLiteral("Blockierte oder nicht erreichbare Datei wird erneut geprüft."));
        _enqueue(task_id, {});
        // After the request, which clears both for every request.
        _retry_attempts[task_id] = attempts;
        _retry_cooldowns[task_id] = now + cooldown;
    }
}

void SyncCoordinator::rebuild_monitors() {
    for (const auto& [task_id, message] : monitor->rebuild(config.tasks)) {
        _clear_retry_backoff(task_id);
        std::erase_if(_retry_tasks, [&](const auto& entry) { return entry.first == task_id; });
        _set_task_state(task_id, TaskRuntimeState::ERROR);
        _log(QStringLiteral("Echtzeit"), QStringLiteral("Fehler"), QString::fromStdString(message));
    }
    _emit_overall_status();
}

void SyncCoordinator::_on_realtime_event(const QString& task_id) {
    const std::string id = task_id.toStdString();
    const auto now = _steady_clock();
    auto previous = _last_realtime_event.find(id);
    const bool burst = previous != _last_realtime_event.end() && now - previous->second < REALTIME_QUIET_GAP;
    _last_realtime_event[id] = now;
    if (burst) {
        return;
    }
    QTimer::singleShot(REALTIME_DELAY_MS, this, [this, id] { _enqueue(id, {}); });
}

}  // namespace kestrune
