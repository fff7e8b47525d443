#include "app/app.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTranslator>

#include "app/icons.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/theme.h"
#include "core/autostart.h"
#include "core/config_store.h"
#include "core/errors.h"
#include "core/version.h"
#include "platform/system.h"
#include "platform/updater.h"

namespace kestrune {
namespace {

constexpr int LOCK_STALE_MS = 30000;
constexpr int LOCK_ATTEMPT_MS = 100;
constexpr double TRAY_TIMEOUT_SECONDS = 15.0;
constexpr auto TRAY_POLL_PERIOD = std::chrono::milliseconds(250);

std::function<bool()>& tray_probe() {
    static std::function<bool()> probe;
    return probe;
}

std::function<void(QWidget*)>& startup_observer() {
    static std::function<void(QWidget*)> observer;
    return observer;
}

bool system_tray_available() {
    return tray_probe() ? tray_probe()() : QSystemTrayIcon::isSystemTrayAvailable();
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) {
            return true;
        }
    }
    return false;
}

// Qt's own texts (dialog buttons, context menus of inputs) in German, like the rest of the program.
// Without the translation files Qt keeps its English texts; that is no reason to stop.
void install_qt_translation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(translator);
    }
}

// The per-user place of the instance lock. The shared /tmp of Linux would let one user lock out
// all others, so there it lives in the user's runtime folder.
QString lock_directory() {
    const auto location = platform::native_path_style() == PathStyle::WINDOWS ? QStandardPaths::TempLocation
                                                                              : QStandardPaths::RuntimeLocation;
    return QStandardPaths::writableLocation(location);
}

}  // namespace

void set_system_tray_probe(std::function<bool()> probe) {
    tray_probe() = std::move(probe);
}

void set_startup_observer(std::function<void(QWidget*)> observer) {
    startup_observer() = std::move(observer);
}

bool _wait_for_system_tray(QApplication& app, double timeout_seconds) {
    if (system_tray_available()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        app.processEvents();
        std::this_thread::sleep_for(TRAY_POLL_PERIOD);
        if (system_tray_available()) {
            return true;
        }
    }
    return false;
}

int run_application(int argc, char** argv) {
    // The version is part of every start, the probes included.
    std::string version;
    try {
        version = application_version();
    } catch (const VersionError& error) {
        platform::report_startup_error(error.what());
        return 1;
    }
    if (has_flag(argc, argv, "--version")) {
        std::cout << version << '\n' << std::flush;
        return 0;
    }
    if (has_flag(argc, argv, "--smoke-test")) {
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(app_icon());
    install_qt_translation(app);

    const QString lock_folder = lock_directory();
    QDir().mkpath(lock_folder);
    QLockFile lock(QDir(lock_folder).filePath(QStringLiteral("kestrune.lock")));
    lock.setStaleLockTime(LOCK_STALE_MS);
    if (!lock.tryLock(LOCK_ATTEMPT_MS)) {
        MessageBox::information(nullptr, QStringLiteral("Kestrune läuft bereits"),
                                QStringLiteral("Kestrune ist bereits im Infobereich aktiv."));
        return 0;
    }

    if (!_wait_for_system_tray(app, TRAY_TIMEOUT_SECONDS)) {
        MessageBox::critical(nullptr, QStringLiteral("Infobereich nicht verfügbar"),
                             QStringLiteral("Kestrune benötigt den Windows-Infobereich."));
        return 1;
    }

    ConfigStore store;
    AppConfig config;
    try {
        config = store.load();
    } catch (const ConfigError& error) {
        MessageBox::warning(nullptr, QStringLiteral("Konfiguration zurückgesetzt"), QString::fromUtf8(error.what()));
        config = AppConfig();
    }

    // The logon start follows the program that runs now, where that is due: on Windows only the
    // installed program re-points it, so a copy started from a download folder never takes it
    // over; elsewhere a desktop entry whose program moved or is missing is written anew. A failure
    // does not stop the start.
    QString autostart_error;
    bool autostart_fallback = false;
    if (config.settings.autostart && autostart_refresh_due(platform::is_installed_application())) {
        try {
            autostart_fallback = !set_autostart(true);
        } catch (const std::exception& error) {
            autostart_error = QString::fromUtf8(error.what());
        }
    }

    apply_theme(app, config.settings);

    auto window = std::make_unique<MainWindow>(config, store);
    if (!autostart_error.isEmpty()) {
        window->_append_log(QStringLiteral("Einstellungen"), QStringLiteral("Fehler"),
                            QStringLiteral("Autostart konnte nicht erneuert werden: ") + autostart_error);
    }
    if (autostart_fallback) {
        window->_append_log(QStringLiteral("Einstellungen"), QStringLiteral("Warnung"), autostart_fallback_warning());
    }
    if (!has_flag(argc, argv, "--minimized")) {
        window->show();
    }
    if (startup_observer()) {
        startup_observer()(window.get());
    }
    const int exit_code = QApplication::exec();
    window->coordinator->stop();
    window.reset();
    lock.unlock();
    return exit_code;
}

}  // namespace kestrune
