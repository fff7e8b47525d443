#pragma once

// The bridge between the blocking update service and the GUI thread: runs a release check or an
// installer download on a worker of Qt's global thread pool, one action at a time, and delivers
// every result, progress step and error as a signal in the GUI thread. Decides nothing about the
// interface: the `manual` flag travels from the request to its result. Lives in the GUI thread.

#include <memory>
#include <optional>
#include <string>

#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>

#include "core/updater/updater.h"

class QThreadPool;

Q_DECLARE_METATYPE(kestrune::UpdateInfo)
Q_DECLARE_METATYPE(std::optional<kestrune::UpdateInfo>)

namespace kestrune {

// Created in the GUI thread with its worker, so what the worker emits arrives there queued.
class CheckSignals : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void finished(const std::optional<kestrune::UpdateInfo>& result, bool manual);
    void failed(const QString& message, bool manual);
};

class DownloadSignals : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void finished(const QString& installer_path, const kestrune::UpdateInfo& info);
    void failed(const QString& message, bool manual);
};

// One release check on a pool thread. Shares the service, so a check still running when the
// controller is gone uses nothing that was freed. Emits exactly one of finished and failed.
class CheckWorker : public QRunnable {
public:
    CheckWorker(std::shared_ptr<GiteaUpdateService> service, bool manual);
    ~CheckWorker() override;
    CheckWorker(const CheckWorker&) = delete;
    CheckWorker& operator=(const CheckWorker&) = delete;

    CheckSignals* signal_object() const { return _signals; }
    void run() override;

private:
    std::shared_ptr<GiteaUpdateService> _service;
    bool _manual;
    CheckSignals* _signals;
};

// One installer download on a pool thread; its failures count as manual, since the user confirmed
// the download. Emits exactly one of finished and failed.
class DownloadWorker : public QRunnable {
public:
    DownloadWorker(std::shared_ptr<GiteaUpdateService> service, UpdateInfo info);
    ~DownloadWorker() override;
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    DownloadSignals* signal_object() const { return _signals; }
    void run() override;

private:
    std::shared_ptr<GiteaUpdateService> _service;
    UpdateInfo _info;
    DownloadSignals* _signals;
};

class UpdateController : public QObject {
    Q_OBJECT

public:
    // Builds the service for the running version with every other setting at its default; throws
    // what the service's constructor throws (a broken build).
    explicit UpdateController(const std::string& current_version, QObject* parent = nullptr);
    // Uses the given service (another update source, or a test server).
    explicit UpdateController(std::shared_ptr<GiteaUpdateService> service, QObject* parent = nullptr);

    // Also used directly in the GUI thread for the hand-off, the result file and the clean-up.
    GiteaUpdateService& service() const { return *_service; }
    QThreadPool* pool() const { return _pool; }
    bool busy() const { return _busy; }

    // Start a release check or the download of an announced release, unless an action runs: then
    // the request is dropped and nothing is emitted.
    void check(bool manual = false);
    void download(const kestrune::UpdateInfo& info);

Q_SIGNALS:
    void update_available(const kestrune::UpdateInfo& info, bool manual);
    void no_update(bool manual);
    void error(const QString& message, bool manual);
    void progress(int percent, const QString& text);
    void install_ready(const QString& installer_path, const kestrune::UpdateInfo& info);
    // Every time the state is set, also when it does not change.
    void busy_changed(bool busy);

private:
    // Each clears busy first, so receivers of the result may start the next action at once.
    void _check_finished(const std::optional<kestrune::UpdateInfo>& result, bool manual);
    void _download_finished(const QString& installer_path, const kestrune::UpdateInfo& info);
    void _failed(const QString& message, bool manual);
    void _set_busy(bool busy);

    std::shared_ptr<GiteaUpdateService> _service;
    QThreadPool* _pool;
    bool _busy = false;
};

}  // namespace kestrune
