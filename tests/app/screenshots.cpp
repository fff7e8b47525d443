// The README's screenshots: the real main window with its theme, coordinator and engine on a fixture
// configuration in a temporary folder. Runs on an X server of its own (scripts/screenshots.sh starts
// Xvfb and a tray host) and writes tasks.png, log.png, screen.png, the dialogs (task-new.png,
// task-edit.png, selection.png, update.png, update-linux.png) and the settings page, with an update
// known, before and after applying a bold font at 150 % (settings.png, settings-applied.png) into
// the folder it is given.
//
// Nothing is painted in by hand: the locked files are reported by a lock probe and a fault
// injector that answer as Windows would, the running task is a real run slowed down per step.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTranslator>
#include <QTreeView>
#include <QWindow>

#include "app/app.h"
#include "app/dialogs.h"
#include "app/icons.h"
#include "app/main_window.h"
#include "app/theme.h"
#include "app/update_dialog.h"
#include "core/config_store.h"
#include "core/local_time.h"
#include "core/state_store.h"
#include "core/version.h"
#include "core/sync_engine.h"
#include "core/sync_engine_internal.h"
#include "platform/os_error.h"
#include "support/wait.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Windows' "used by another process", which the engine reports as a blocked file.
constexpr int ERROR_SHARING_VIOLATION = 32;

// Files another program holds open, by name, with the program that holds each one.
const std::map<std::string, LockingProcess> HELD_FILES = {
    {"Bericht.docx", {4812, "WINWORD.EXE"}},
    {"Tabelle.xlsx", {5120, "EXCEL.EXE"}},
    {"Rechnung_2041.pdf", {6208, "Acrobat.exe"}},
    {"Kassenbuch 2025.xlsx", {5120, "EXCEL.EXE"}},
};

std::string file_name(const std::string& path) {
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

class HeldFilesProbe : public LockProbe {
public:
    bool is_file_locked(const std::string& path) override { return HELD_FILES.contains(file_name(path)); }
    std::vector<LockingProcess> find_locking_processes(const std::string& path) override {
        const auto held = HELD_FILES.find(file_name(path));
        return held == HELD_FILES.end() ? std::vector<LockingProcess>{} : std::vector{held->second};
    }
};

void write_file(const QString& path, const std::string& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::ofstream(path.toStdString(), std::ios::binary) << content;
}

// Lets the event loop run for a while: timers of the window (the log's scroll) fire.
void pump(std::chrono::milliseconds duration) {
    test::wait_until([] { return false; }, duration,
                     [] {
                         QApplication::processEvents();
                         std::this_thread::sleep_for(5ms);
                     });
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return test::wait_until(done, timeout, [] {
        QApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    });
}

// Qt's own texts in German, as the program installs them.
void install_qt_translation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(translator);
    }
}

struct Fixture {
    QString root;

    QString home(const QString& relative) const { return root + QStringLiteral("/anna/") + relative; }
    QString nas(const QString& relative) const { return root + QStringLiteral("/NAS/") + relative; }

    SyncTask make_task(const char* name, const QString& source, const QString& target,
                       const std::vector<std::string>& files) const {
        for (const auto& file : files) {
            write_file(source + QLatin1Char('/') + QString::fromStdString(file), "Inhalt von " + file + "\n");
        }
        SyncTask task;
        task.name = name;
        task.source = source.toStdString();
        task.target = target.toStdString();
        return task;
    }
};

// Numbered file names below a folder: "Entwürfe/Kapitel 01.docx", ...
std::vector<std::string> numbered(const std::string& prefix, const std::string& suffix, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%02d", i);
        names.push_back(prefix + number + suffix);
    }
    return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool save(const QPixmap& pixmap, const QString& path) {
    if (pixmap.isNull() || !pixmap.save(path)) {
        std::fprintf(stderr, "Nicht gespeichert: %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), pixmap.width(), pixmap.height());
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "Bildschirmfotos abgebrochen: %s\n", what);
    return 1;
}

// Shows a dialog as the program would and saves what it shows.
bool grab_dialog(QDialog& dialog, const QString& path) {
    dialog.show();
    if (!wait_for([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); })) {
        std::fprintf(stderr, "Dialog erscheint nicht: %s\n", qPrintable(path));
        return false;
    }
    pump(100ms);
    const bool saved = save(dialog.grab(), path);
    dialog.close();
    return saved;
}

// A new task, the project task with its sub-selection and ignore list, and the sub-selection
// dialog on the project's source with one folder opened and two entries marked.
bool draw_dialogs(SyncTask project, const QString& output) {
    TaskDialog new_task;
    bool saved = grab_dialog(new_task, output + QStringLiteral("/task-new.png"));

    project.selected_paths = {"Entwürfe", "Pläne/Grundriss 01.pdf"};
    project.ignored_paths = {"Baustelle/Aufnahme 07.jpg"};
    TaskDialog edit(project);
    saved = grab_dialog(edit, output + QStringLiteral("/task-edit.png")) && saved;

    SelectionDialog selection(QString::fromStdString(project.source),
                              {QStringLiteral("Entwürfe"), QStringLiteral("Pläne/Grundriss 01.pdf")});
    selection.show();
    auto* tree = selection.findChild<QTreeView*>(QStringLiteral("tree"));
    QAbstractItemModel* model = tree->model();
    const auto row_named = [&](const QModelIndex& parent, const QString& name) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            if (index.data().toString() == name) {
                return index;
            }
        }
        return QModelIndex();
    };
    QModelIndex plans;
    if (!wait_for([&] { return (plans = row_named(tree->rootIndex(), QStringLiteral("Pläne"))).isValid(); })) {
        std::fprintf(stderr, "Quellordner erscheint nicht im Baum\n");
        return false;
    }
    tree->expand(plans);
    if (!wait_for([&] { return model->rowCount(plans) == 16; })) {
        std::fprintf(stderr, "Ordner \"Pläne\" öffnet sich nicht\n");
        return false;
    }
    for (const char* name : {"Grundriss 02.pdf", "Grundriss 03.pdf"}) {
        tree->selectionModel()->select(row_named(plans, QString::fromUtf8(name)),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    return grab_dialog(selection, output + QStringLiteral("/selection.png")) && saved;
}

// The update dialog offering a newer release, as the installed Windows program shows it and as a
// program that cannot install does.
bool draw_update_dialogs(const QString& output) {
    UpdateInfo info;
    info.version = "1.1.0";
    info.title = "Kestrune 1.1.0";
    info.notes =
        "Neu\n"
        "- Aufgaben lassen sich nach Name und Status sortieren.\n"
        "- Gesperrte Dateien werden schneller erneut versucht, sobald sie frei sind.\n\n"
        "Behoben\n"
        "- NAS-Ziele mit groben Zeitstempeln lösen keine unnötigen Kopien mehr aus.\n"
        "- Der Fortschritt springt beim Abbrechen nicht mehr zurück.";
    const QString current = QString::fromStdString(application_version());
    UpdateDialog packaged(current, info, true);
    bool saved = grab_dialog(packaged, output + QStringLiteral("/update.png"));
    UpdateDialog development(current, info, false);
    return grab_dialog(development, output + QStringLiteral("/update-linux.png")) && saved;
}

// The settings page as the fixture has it, then changed and applied through the page itself, as a
// user does: the whole window follows at once.
bool draw_settings(MainWindow& window, const QString& output) {
    window.findChild<QPushButton*>(QStringLiteral("settings_nav_button"))->click();
    pump(100ms);
    bool saved = save(window.grab(), output + QStringLiteral("/settings.png"));
    window.findChild<QComboBox*>(QStringLiteral("font_weight_combo"))->setCurrentIndex(1);
    window.findChild<QSlider*>(QStringLiteral("scale_slider"))->setValue(150);
    window.findChild<QPushButton*>(QStringLiteral("save_settings_button"))->click();
    pump(200ms);
    return save(window.grab(), output + QStringLiteral("/settings-applied.png")) && saved;
}

int run(QApplication& app, const QString& root, const QString& output) {
    install_qt_translation(app);
    // The tray host may still be starting; without it the screen picture just lacks the icon.
    _wait_for_system_tray(app, 5.0);

    const Fixture fixture{root};
    AppConfig config;
    config.settings.check_updates_on_start = false;
    config.settings.last_update_check = local_iso_time(std::chrono::system_clock::now() - 26h);

    SyncTask notes =
        fixture.make_task("Notizen", fixture.home(QStringLiteral("Notizen")), fixture.nas(QStringLiteral("Notizen")),
                          numbered("Besprechung ", ".md", 9) + numbered("Ideen/Idee ", ".md", 5));
    notes.direction = SyncDirection::BIDIRECTIONAL;

    SyncTask documents = fixture.make_task(
        "Dokumente", fixture.home(QStringLiteral("Dokumente")), fixture.nas(QStringLiteral("Sicherung/Dokumente")),
        std::vector<std::string>{"Bericht.docx", "Finanzen/Tabelle.xlsx", "Lebenslauf.pdf"} +
            numbered("Briefe/Brief ", ".odt", 24) + numbered("Finanzen/Kontoauszug ", ".pdf", 12));
    documents.trigger = TriggerMode::INTERVAL;
    documents.interval_minutes = 90;
    documents.delete_mode = DeleteMode::MIRROR;

    SyncTask project =
        fixture.make_task("Projekt Nordlicht", fixture.home(QStringLiteral("Projekte/Nordlicht")),
                          fixture.nas(QStringLiteral("Projekte/Nordlicht")),
                          numbered("Entwürfe/Kapitel ", ".docx", 24) + numbered("Pläne/Grundriss ", ".pdf", 16) +
                              numbered("Baustelle/Aufnahme ", ".jpg", 40));
    project.direction = SyncDirection::BIDIRECTIONAL;
    project.conflict_mode = ConflictMode::CONFLICT_COPY;

    SyncTask photos =
        fixture.make_task("Fotos", fixture.home(QStringLiteral("Bilder")),
                          fixture.nas(QStringLiteral("Sicherung/Bilder")), numbered("2025/Urlaub/IMG_20", ".jpg", 30));
    photos.trigger = TriggerMode::REALTIME;

    SyncTask invoices = fixture.make_task("Rechnungen", fixture.home(QStringLiteral("Rechnungen")),
                                          fixture.nas(QStringLiteral("Buchhaltung/Rechnungen")),
                                          std::vector<std::string>{"Rechnung_2041.pdf", "Kasse/Kassenbuch 2025.xlsx"} +
                                              numbered("Rechnung_20", ".pdf", 12));
    invoices.direction = SyncDirection::BIDIRECTIONAL;

    SyncTask music = fixture.make_task("Musik", fixture.home(QStringLiteral("Musik")),
                                       fixture.nas(QStringLiteral("Medien/Musik")), numbered("Titel ", ".flac", 3));
    music.enabled = false;
    music.last_run = local_iso_time(std::chrono::system_clock::now() - 72h);

    // The order of the table: what is going on first, the paused task last.
    config.tasks = {documents, project, photos, invoices, notes, music};
    const auto id = [&config](std::size_t index) { return config.tasks[index].id; };

    const std::string data = root.toStdString() + "/appdata/Kestrune";
    ConfigStore store(data + "/config.json");
    auto probe = std::make_shared<HeldFilesProbe>();
    auto engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(data + "/sync-state.json"), probe);
    auto step_delay = std::make_shared<std::atomic<int>>(0);
    engine->set_fault_injector([step_delay](const Operation& operation) {
        const std::optional<std::string> source = operation.source();
        if (source && HELD_FILES.contains(file_name(*source))) {
            throw OsError(EACCES, ERROR_SHARING_VIOLATION, *source);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(step_delay->load()));
    });

    apply_theme(app, config.settings);
    MainWindow::Options options;
    options.coordinator.engine = engine;
    options.coordinator.lock_probe = probe;
    auto window = std::make_unique<MainWindow>(config, store, nullptr, options);
    // However this ends, no worker may outlive the window it reports to.
    struct StopRuns {
        SyncCoordinator* coordinator;
        ~StopRuns() {
            coordinator->stop();
            QThreadPool::globalInstance()->waitForDone();
        }
    } stop_runs{window->coordinator};
    // The pointer away from the window, so no button or row shows its hover colour.
    QCursor::setPos(window->screen(), window->screen()->geometry().topRight());
    window->show();
    if (!wait_for([&] { return window->isVisible() && window->windowHandle()->isExposed(); })) {
        return fail("das Fenster erscheint nicht");
    }

    SyncCoordinator* coordinator = window->coordinator;
    const auto run_to_end = [&](std::size_t index) {
        coordinator->enqueue(id(index));
        return wait_for([&] { return !coordinator->is_running() && coordinator->queued_task_ids().empty(); });
    };
    // Earlier runs: one without trouble, two that met files held by other programs.
    if (!run_to_end(4) || !run_to_end(0) || !run_to_end(3)) {
        return fail("die ersten Läufe enden nicht");
    }
    if (coordinator->task_state(id(0)) != TaskRuntimeState::WAITING_FOR_RELEASE) {
        return fail("keine gesperrten Dateien gemeldet");
    }

    // Now one run under way, slowed down, with another task waiting behind it. The table learns
    // of tasks queued behind a run only when a run starts or ends, so a run without changes goes
    // first.
    step_delay->store(120);
    coordinator->enqueue(id(4));
    coordinator->enqueue(id(1));
    coordinator->enqueue(id(2));
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progress_bar"));
    auto* table = window->findChild<QTableWidget*>(QStringLiteral("task_table"));
    if (!wait_for([&] {
            return coordinator->is_running() && bar->value() >= 40 &&
                   table->item(1, 4)->text().startsWith(QStringLiteral("🔄")) &&
                   table->item(2, 4)->text().startsWith(QStringLiteral("⏳"));
        })) {
        return fail("der Lauf kommt nicht voran");
    }
    QApplication::processEvents();

    bool saved = save(window->grab(), output + QStringLiteral("/tasks.png"));
    saved = save(window->screen()->grabWindow(0), output + QStringLiteral("/screen.png")) && saved;

    window->findChild<QPushButton*>(QStringLiteral("nav_button_1"))->click();
    pump(200ms);  // the log's scroll to its newest entry
    saved = save(window->grab(), output + QStringLiteral("/log.png")) && saved;
    saved = draw_dialogs(config.tasks[1], output) && saved;
    saved = draw_update_dialogs(output) && saved;
    window->_set_update_indicator("1.1.0");
    return draw_settings(*window, output) && saved ? 0 : 1;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Aufruf: kestrune-screenshots AUSGABEORDNER\n");
        return 64;
    }
    // Everything the program would keep for the user lives in a temporary folder: configuration,
    // state and the runtime folder. Set before Qt reads them.
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/Kestrune-XXXXXX"));
    if (!root.isValid()) {
        std::fprintf(stderr, "Kein temporärer Ordner: %s\n", qPrintable(root.errorString()));
        return 1;
    }
    const QString runtime = root.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("LOCALAPPDATA", QFile::encodeName(root.filePath(QStringLiteral("appdata"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(kestrune::app_icon());
    return kestrune::run(app, root.path(), QDir(QString::fromLocal8Bit(argv[1])).absolutePath());
}
