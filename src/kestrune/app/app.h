#pragma once

// Start-up and process lifecycle: the command-line probes, the single-instance lock, the wait for
// the notification area, the configuration with its fallback to defaults, the main window and the
// orderly shutdown. Main thread only.

#include <functional>

class QApplication;
class QWidget;

namespace kestrune {

// The whole program; returns the process exit code.
int run_application(int argc, char** argv);

// True as soon as the notification area is available, false after timeout_seconds.
bool _wait_for_system_tray(QApplication& app, double timeout_seconds = 15.0);

// Test seams: what answers "is the notification area there?", and a call made with the main window
// right before the event loop starts.
void set_system_tray_probe(std::function<bool()> probe);
void set_startup_observer(std::function<void(QWidget* window)> observer);

}  // namespace kestrune
