// One run of a one-way task through the main window: the real window, coordinator and engine, shown
// on the display it is given. Times the run from the moment it is queued to the coordinator going
// idle, and how long the GUI thread stood still meanwhile: the largest gap between two ticks of a
// 10 ms timer, beyond its 10 ms. Prints one line:
//   seconds max_gap_ms ticks progress_reports log_entries "outcome"
// Driven by bench/window_run.sh; data and runtime folders come from the environment as for the
// program (LOCALAPPDATA, XDG_RUNTIME_DIR).

#include <algorithm>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>

#include "app/icons.h"
#include "app/main_window.h"
#include "app/theme.h"
#include "core/config_store.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrune-window-bench SOURCE TARGET\n");
        return 64;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(kestrune::app_icon());

    kestrune::AppConfig config;
    config.settings.check_updates_on_start = false;
    kestrune::SyncTask task;
    task.name = "Bench";
    task.source = argv[1];
    task.target = argv[2];
    config.tasks.push_back(task);
    kestrune::ConfigStore store;
    kestrune::apply_theme(app, config.settings);
    kestrune::MainWindow window(config, store);
    window.show();
    while (!window.windowHandle() || !window.windowHandle()->isExposed()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    kestrune::SyncCoordinator* coordinator = window.coordinator;
    QElapsedTimer run_clock;
    QElapsedTimer tick_clock;
    qint64 max_gap = 0;
    long ticks = 0;
    long progress_reports = 0;
    int log_entries = 0;
    QString outcome;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        max_gap = std::max(max_gap, tick_clock.restart());
        ++ticks;
    });
    QObject::connect(coordinator, &kestrune::SyncCoordinator::progress_changed, [&] { ++progress_reports; });
    QObject::connect(coordinator, &kestrune::SyncCoordinator::log_created,
                     [&](const QString& action, const QString& level, const QString& detail) {
                         ++log_entries;
                         if (action == QStringLiteral("Bench") && level != QStringLiteral("Start")) {
                             outcome = level + QStringLiteral(": ") + detail;
                         }
                     });
    double seconds = 0;
    QObject::connect(coordinator, &kestrune::SyncCoordinator::idle_changed, [&](bool idle) {
        if (idle && run_clock.isValid()) {
            seconds = run_clock.nsecsElapsed() / 1e9;
            ticker.stop();
            // Not quit(): that asks the window to close first, and the window only hides.
            QApplication::exit(0);
        }
    });
    QTimer::singleShot(0, [&] {
        tick_clock.start();
        ticker.start();
        run_clock.start();
        coordinator->enqueue(config.tasks.front().id);
    });
    QApplication::exec();
    coordinator->stop();
    std::printf("%.3f %lld %ld %ld %d \"%s\"\n", seconds, static_cast<long long>(std::max<qint64>(0, max_gap - 10)),
                ticks, progress_reports, log_entries, qPrintable(outcome));
    return seconds > 0 ? 0 : 1;
}
