/*
 * Runs update checks and installer downloads off the GUI thread. The controller marks itself busy,
 * wires a worker's signal object to its own slots and signals through queued connections, and
 * hands the worker to the pool. The worker makes the blocking service call and emits one closing
 * signal, finished or failed. That signal comes back through the event loop to a slot that clears
 * busy and then reports the outcome, so the busy flag is touched only in the GUI thread and needs
 * no lock.
 */
#include "app/update_controller.h"

#include <exception>
#include <utility>

#include <QThreadPool>

namespace kestrune {
namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// For a failure that is not one of the service's own (it reports all expected ones itself): the
// action must still end, or the controller would stay busy for good.
const char* const UNEXPECTED = "Die Update-Aktion ist unerwartet fehlgeschlagen.";

}  // namespace

CheckWorker::CheckWorker(std::shared_ptr<GiteaUpdateService> service, bool manual)
    : _service(std::move(service)), _manual(manual), _signals(new CheckSignals) {}

CheckWorker::~CheckWorker() {
    // Runs on the pool thread after run(): the signal object belongs to the GUI thread and goes
    // there, after the queued results it carried.
    _signals->deleteLater();
}

void CheckWorker::run() {
    // An exception leaving run() on a pool thread would end the program, so each one becomes a
    // failed signal, which also clears busy in the controller.
    try {
        std::optional<UpdateInfo> result = _service->check();
        Q_EMIT _signals->finished(result, _manual);
    } catch (const std::exception& error) {
        Q_EMIT _signals->failed(text(error.what()), _manual);
    } catch (...) {
        Q_EMIT _signals->failed(text(UNEXPECTED), _manual);
    }
}

// Takes its own copy of the release, so the caller's object may go away while the download runs.
DownloadWorker::DownloadWorker(std::shared_ptr<GiteaUpdateService> service, UpdateInfo info)
    : _service(std::move(service)), _info(std::move(info)), _signals(new DownloadSignals) {}

DownloadWorker::~DownloadWorker() {
    _signals->deleteLater();
}

void DownloadWorker::run() {
    DownloadSignals* signals_object = _signals;
    try {
        std::string path = _service->download(_info, [signals_object](int percent, const std::string& step) {
            Q_EMIT signals_object->progress(percent, QString::fromStdString(step));
        });
        Q_EMIT _signals->finished(QString::fromStdString(path), _info);
    } catch (const std::exception& error) {
        Q_EMIT _signals->failed(text(error.what()), true);
    } catch (...) {
        Q_EMIT _signals->failed(text(UNEXPECTED), true);
    }
}

UpdateController::UpdateController(const std::string& current_version, QObject* parent)
    : UpdateController(std::make_shared<GiteaUpdateService>(current_version), parent) {}

UpdateController::UpdateController(std::shared_ptr<GiteaUpdateService> service, QObject* parent)
    : QObject(parent), _service(std::move(service)), _pool(QThreadPool::globalInstance()) {
    // Queued connections store copies of their arguments in an event, so Qt must know both types
    // before a worker is connected.
    qRegisterMetaType<kestrune::UpdateInfo>();
    qRegisterMetaType<std::optional<kestrune::UpdateInfo>>();
}

void UpdateController::check(bool manual) {
    if (_busy) {
        return;
    }
    _set_busy(true);
    auto worker = std::make_unique<CheckWorker>(_service, manual);
    // Connected before the start: a fast worker could otherwise emit its result with no receiver,
    // and busy would stay set.
    connect(worker->signal_object(), &CheckSignals::finished, this, &UpdateController::_check_finished,
            Qt::QueuedConnection);
    connect(worker->signal_object(), &CheckSignals::failed, this, &UpdateController::_failed, Qt::QueuedConnection);
    _pool->start(worker.release());  // the pool owns and deletes it
}

void UpdateController::download(const UpdateInfo& info) {
    if (_busy) {
        return;
    }
    _set_busy(true);
    auto worker = std::make_unique<DownloadWorker>(_service, info);
    // Forwarded signal to signal, since a progress step changes no state here.
    connect(worker->signal_object(), &DownloadSignals::progress, this, &UpdateController::progress,
            Qt::QueuedConnection);
    connect(worker->signal_object(), &DownloadSignals::finished, this, &UpdateController::_download_finished,
            Qt::QueuedConnection);
    connect(worker->signal_object(), &DownloadSignals::failed, this, &UpdateController::_failed, Qt::QueuedConnection);
    _pool->start(worker.release());
}

void UpdateController::_check_finished(const std::optional<UpdateInfo>& result, bool manual) {
    _set_busy(false);
    // An empty result is a successful check without a release to offer, not an error.
    if (result) {
        Q_EMIT update_available(*result, manual);
    } else {
        Q_EMIT no_update(manual);
    }
}

void UpdateController::_download_finished(const QString& installer_path, const UpdateInfo& info) {
    _set_busy(false);
    Q_EMIT install_ready(installer_path, info);
}

void UpdateController::_failed(const QString& message, bool manual) {
    _set_busy(false);
    Q_EMIT error(message, manual);
}

void UpdateController::_set_busy(bool busy) {
    // Stored before the signal, so a directly connected receiver already reads the new state from
    // busy(), and a check() it makes on true is dropped.
    _busy = busy;
    Q_EMIT busy_changed(busy);
}

}  // namespace kestrune
