// The update workflow of the real window against the loopback release server: automatic and manual
// checks and their timers, the dialog once per version, the settings button's mark, the time of the
// last check, failures, the hand-off in the order notice, launch, quit, and what a start after an
// update shows. The timers are driven through their slots; nobody waits 30 minutes.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>

#include "app/elided_label.h"
#include "app/main_window.h"
#include "app/modal.h"
#include "app/update_controller.h"
#include "app/update_dialog.h"
#include "app/window_test_support.h"
#include "core/errors.h"
#include "core/sync_engine.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "support/wait.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::ScopedEnv;
using test::sha256_hex;
using test::TempDir;
using test::update_server;

constexpr const char* RELEASE_PATH = "/api/v1/repos/Ostrivel/Kestrune/releases/latest";
// Markup from the server must show as typed.
const std::string RELEASE_TITLE = "<b>Kestrune 2.0</b> & mehr";
const std::string RELEASE_NOTES = "Neu:\n- <a href=\"https://example.invalid\">Link</a>\n- <i>kursiv</i>";

// What an opened update dialog showed.
struct Offer {
    QString title;
    QString versions;
    QString notes;
    QString later;
    QString main;
    bool title_plain;
};

class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string reason = update_server().start(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        update_server().clear();
        test::record_boxes(boxes, box_answer);
        MainWindow::set_balloon_handler([this](const QString& title, const QString& text, QSystemTrayIcon::MessageIcon,
                                               int) { balloons.push_back(title + QStringLiteral(": ") + text); });
        Modal::set_handler([this](QDialog& dialog) {
            auto* offer = dynamic_cast<UpdateDialog*>(&dialog);
            if (!offer) {
                ADD_FAILURE() << "unexpected dialog";
                return int(QDialog::Rejected);
            }
            offers.push_back({offer->title_label->text(), offer->versions_label->text(),
                              offer->notes_browser->toPlainText(), offer->later_button->text(),
                              offer->main_button->text(), offer->title_label->textFormat() == Qt::PlainText});
            if (while_offered) {
                while_offered();
            }
            if (accept_offer) {
                offer->main_button->click();
            } else {
                offer->later_button->click();
            }
            return offer->result();
        });
    }

    void TearDown() override {
        test::close_window(window);
        MessageBox::set_handler({});
        Modal::set_handler({});
        MainWindow::set_balloon_handler({});
    }

    std::shared_ptr<GiteaUpdateService> service(const std::string& updates = "updates") const {
        return std::make_shared<GiteaUpdateService>("1.2.3", update_server().base_url(), GITEA_OWNER, GITEA_REPOSITORY,
                                                    dir / updates, update_server().ca_file());
    }

    void create(MainWindow::Options options = {}) {
        options.coordinator.engine = engine;
        if (!options.update_service) {
            options.update_service = service();
        }
        window = std::make_unique<MainWindow>(config, store, nullptr, std::move(options));
    }

    void serve_release(const std::string& version) const {
        const std::string base = update_server().base_url();
        const std::string installer = "KestruneSetup-" + version + ".exe";
        nlohmann::json release{
            {"tag_name", "v" + version},
            {"name", RELEASE_TITLE},
            {"body", RELEASE_NOTES},
            {"assets",
             nlohmann::json::array(
                 {{{"name", installer}, {"browser_download_url", base + "/files/setup.exe"}},
                  {{"name", installer + ".sha256"}, {"browser_download_url", base + "/files/setup.exe.sha256"}}})}};
        update_server().route(RELEASE_PATH, {{"body", release.dump()}});
    }

    void serve_installer() const {
        const std::string bytes = "MZ installer";
        const std::string file = update_server().folder() + "/flow-installer.bin";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        update_server().route("/files/setup.exe", {{"body_file", file}});
        update_server().route("/files/setup.exe.sha256", {{"body", sha256_hex(bytes) + "\n"}});
    }

    std::size_t release_requests() const {
        std::size_t count = 0;
        for (const auto& request : update_server().requests()) {
            count += request["path"] == RELEASE_PATH;
        }
        return count;
    }

    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) const {
        return test::wait_until(done, timeout, [] {
            QApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        });
    }

    // Runs one check, by hand or as the automatic one does, and waits until its result was
    // handled.
    void check(bool manual) {
        const int before = log_rows();
        if (manual) {
            ASSERT_TRUE(find<QPushButton>("update_button")->isEnabled());
            find<QPushButton>("update_button")->click();
        } else {
            window->_check_updates(false);
        }
        ASSERT_TRUE(wait([&] { return !window->updater->busy() && log_rows() > before; }));
    }

    // Lets the event loop run.
    void pump(std::chrono::milliseconds time) const {
        wait([] { return false; }, time);
    }

    template <typename T>
    T* find(const char* name) const {
        T* child = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    QTimer* timer(const char* name) const { return find<QTimer>(name); }
    int log_rows() const { return find<QTableWidget>("log_table")->rowCount(); }
    QString last_log() const {
        QTableWidget* table = find<QTableWidget>("log_table");
        const int row = table->rowCount() - 1;
        return row < 0 ? QString() : table->item(row, 2)->text() + QStringLiteral(": ") + table->item(row, 3)->text();
    }
    QString dock_text() const { return find<ElidedLabel>("progress_text")->full_text(); }

    TempDir dir;
    ScopedEnv local_app_data{"LOCALAPPDATA", dir / "local"};
    // The start-up check 3 s after the window was built would run in the middle of the tests that
    // do not ask for it.
    AppConfig config = [] {
        AppConfig initial;
        initial.settings.check_updates_on_start = false;
        return initial;
    }();
    ConfigStore store{dir / "local/Kestrune/config.json"};
    std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(dir / "state.json"));
    std::unique_ptr<MainWindow> window;
    std::vector<Box> boxes;
    QMessageBox::StandardButton box_answer = QMessageBox::Ok;
    std::vector<QString> balloons;
    std::vector<Offer> offers;
    bool accept_offer = false;
    // Called while the dialog is open, as the user or a timer would act then.
    std::function<void()> while_offered;
};

TEST_F(UpdateFlow, OffersANewerReleaseOncePerVersionAndMarksTheSettingsButton) {
    serve_release("2.0.0");
    config.settings.check_updates_on_start = true;
    create();
    QPushButton* settings = window->settings_nav_button;
    EXPECT_EQ(settings->text(), QStringLiteral("Einstellungen"));

    // The first automatic check comes 3 s after start.
    pump(2500ms);
    EXPECT_EQ(release_requests(), 0u);
    ASSERT_TRUE(wait([&] { return !offers.empty() && !window->updater->busy(); }, 10s));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].title, QString::fromStdString(RELEASE_TITLE));
    EXPECT_TRUE(offers[0].title_plain);
    EXPECT_EQ(offers[0].notes, QString::fromStdString(RELEASE_NOTES));
    EXPECT_EQ(offers[0].versions, QStringLiteral("Installiert: 1.2.3   →   Verfügbar: 2.0.0"));
    // No build here can install: the dialog only closes.
    EXPECT_EQ(offers[0].later, QStringLiteral("Später"));
    EXPECT_EQ(offers[0].main, QStringLiteral("Schließen"));
    EXPECT_EQ(settings->text(), QStringLiteral("Einstellungen  •  UPDATE"));
    EXPECT_TRUE(settings->property("updateAvailable").toBool());
    EXPECT_EQ(settings->toolTip(), QStringLiteral("Kestrune 2.0.0 ist verfügbar"));
    EXPECT_EQ(dock_text(), QStringLiteral("Version 2.0.0 ist verfügbar"));
    EXPECT_EQ(last_log(), QStringLiteral("Hinweis: Version 2.0.0 ist verfügbar."));
    ASSERT_TRUE(config.settings.last_update_check.has_value());
    EXPECT_TRUE(
        QDateTime::fromString(QString::fromStdString(*config.settings.last_update_check), Qt::ISODate).isValid())
        << *config.settings.last_update_check;
    EXPECT_EQ(config.settings.last_update_check->size(), 19u);
    EXPECT_EQ(store.load().settings.last_update_check, config.settings.last_update_check);  // saved
    // The next automatic check is 30 minutes after this one.
    EXPECT_TRUE(timer("update_check_timer")->isActive());
    EXPECT_GT(timer("update_check_timer")->remainingTime(), UPDATE_CHECK_INTERVAL_MS - 60000);

    check(false);  // the same version again: no second dialog
    EXPECT_EQ(offers.size(), 1u);
    // Asked for: always shown. Asking again while it is open only brings it forward.
    std::size_t requests_while_open = 0;
    while_offered = [&] {
        const std::size_t before = update_server().requests().size();
        window->_check_updates(true);
        pump(300ms);
        requests_while_open = update_server().requests().size() - before;
    };
    check(true);
    while_offered = {};
    EXPECT_EQ(offers.size(), 2u);
    EXPECT_EQ(requests_while_open, 0u);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(update_server().requests().size() >= 3u);
    for (const auto& request : update_server().requests()) {
        EXPECT_NE(request["path"], "/files/setup.exe");  // closing the dialog downloads nothing
    }

    // Nothing newer: the mark goes, and the next release found is offered again.
    serve_release("1.2.3");
    check(false);
    EXPECT_EQ(settings->text(), QStringLiteral("Einstellungen"));
    EXPECT_FALSE(settings->property("updateAvailable").toBool());
    EXPECT_TRUE(settings->toolTip().isEmpty());
    EXPECT_EQ(last_log(), QStringLiteral("Erfolg: Die installierte Version ist aktuell."));
    EXPECT_EQ(dock_text(), QStringLiteral("Kestrune ist aktuell"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(wait([&] { return dock_text() == QStringLiteral("Bereit"); }, 6s));
    serve_release("2.0.0");
    check(false);
    EXPECT_EQ(offers.size(), 3u);

    serve_release("1.2.3");
    check(true);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Keine Updates"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Du verwendest bereits die aktuelle Kestrune-Version."));
}

TEST_F(UpdateFlow, AutomaticChecksWaitForARunAnOpenDialogAndTheSwitch) {
    serve_release("1.2.3");
    config.settings.check_updates_on_start = true;
    SyncTask task;
    task.name = "Langsam";
    task.source = dir / "src";
    task.target = dir / "dst";
    dir.write("src/f", "x");
    config.tasks.push_back(task);
    std::atomic<bool> hold{true};
    engine->set_fault_injector([&hold](const Operation&) {
        while (hold) {
            std::this_thread::sleep_for(5ms);
        }
    });
    create();
    EXPECT_TRUE(timer("update_check_timer")->isActive());
    EXPECT_EQ(timer("update_check_timer")->interval(), UPDATE_CHECK_INTERVAL_MS);
    EXPECT_FALSE(timer("update_retry_timer")->isActive());
    window->coordinator->enqueue(task.id);
    ASSERT_TRUE(wait([&] { return window->coordinator->is_running(); }));

    // The start-up check falls into the run: it waits in steps of 60 s.
    ASSERT_TRUE(wait([&] { return timer("update_retry_timer")->isActive(); }, 6s));
    EXPECT_EQ(timer("update_retry_timer")->interval(), UPDATE_RETRY_INTERVAL_MS);
    EXPECT_TRUE(timer("update_retry_timer")->isSingleShot());
    // Asked for by hand (the buttons are off during a run, but a click may just precede it).
    window->_check_updates(true);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Synchronisation läuft"));
    EXPECT_EQ(release_requests(), 0u);

    hold = false;
    ASSERT_TRUE(wait([&] { return !window->coordinator->is_running(); }));
    // A dialog the user is busy with also defers it.
    QDialog other(window.get());
    other.setModal(true);
    other.show();
    ASSERT_NE(QApplication::activeModalWidget(), nullptr);
    timer("update_retry_timer")->stop();
    window->_automatic_update_check();
    EXPECT_TRUE(timer("update_retry_timer")->isActive());
    EXPECT_EQ(release_requests(), 0u);
    other.close();

    timer("update_check_timer")->start(5000);
    const int before = log_rows();
    window->_automatic_update_check();
    ASSERT_TRUE(wait([&] { return !window->updater->busy() && log_rows() > before; }));
    EXPECT_FALSE(timer("update_retry_timer")->isActive());
    EXPECT_GT(timer("update_check_timer")->remainingTime(), UPDATE_CHECK_INTERVAL_MS - 60000);
    EXPECT_EQ(release_requests(), 1u);

    // Switched off: no check, and a pending retry is dropped; the periodic timer keeps running.
    config.settings.check_updates_on_start = false;
    timer("update_retry_timer")->start();
    window->_automatic_update_check();
    EXPECT_FALSE(timer("update_retry_timer")->isActive());
    EXPECT_TRUE(timer("update_check_timer")->isActive());
    EXPECT_EQ(release_requests(), 1u);
    // Switched on in the settings: a check at once.
    QCheckBox* box = find<QCheckBox>("update_check_box");
    box->setChecked(true);
    find<QPushButton>("save_settings_button")->click();
    EXPECT_TRUE(wait([&] { return release_requests() == 2u && !window->updater->busy(); }));
}

TEST_F(UpdateFlow, FailuresAreShownWhenAskedForAndChangeNothingElse) {
    update_server().route(RELEASE_PATH, {{"status", 500}});
    create();
    window->_set_update_indicator("2.0.0");
    config.settings.last_update_check = "2025-03-01T14:05:09";

    check(false);
    EXPECT_TRUE(boxes.empty());  // an automatic failure shows no box
    EXPECT_EQ(dock_text(), QStringLiteral("Updateprüfung fehlgeschlagen"));
    EXPECT_TRUE(last_log().startsWith(QStringLiteral("Fehler: ")));
    EXPECT_EQ(config.settings.last_update_check, "2025-03-01T14:05:09");
    EXPECT_EQ(window->settings_nav_button->text(), QStringLiteral("Einstellungen  •  UPDATE"));

    check(true);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Update nicht möglich"));
    EXPECT_TRUE(boxes[0].text.endsWith(
        QStringLiteral("\n\nBitte die Netzwerkverbindung prüfen und anschließend erneut versuchen.")));
    EXPECT_EQ(config.settings.last_update_check, "2025-03-01T14:05:09");
}

// A download the user confirmed after an automatic check fails loudly, and the program stays.
TEST_F(UpdateFlow, AFailedDownloadIsShownAfterAnAutomaticCheck) {
    serve_release("2.0.0");
    update_server().route("/files/setup.exe.sha256", {{"status", 404}});
    MainWindow::Options options;
    options.install_supported = true;
    bool launched = false;
    options.launch_installer = [&](const std::string&, const std::string&) { launched = true; };
    create(std::move(options));
    accept_offer = true;
    check(false);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].main, QStringLiteral("Herunterladen und installieren"));
    ASSERT_TRUE(wait([&] { return !boxes.empty() && !window->updater->busy(); }));
    EXPECT_EQ(boxes[0].title, QStringLiteral("Update nicht möglich"));
    EXPECT_FALSE(launched);
    EXPECT_TRUE(window->tray->isVisible());
    EXPECT_EQ(window->settings_nav_button->text(), QStringLiteral("Einstellungen  •  UPDATE"));
}

// The hand-off gives up on a program that does not end in time, so the notice comes before it and
// the program quits as soon as the installer was handed over; a failed hand-off keeps it running.
TEST_F(UpdateFlow, InstallingShowsTheNoticeThenLaunchesThenQuits) {
    for (const bool launch_fails : {false, true}) {
        SCOPED_TRACE(launch_fails ? "launch fails" : "launch works");
        update_server().clear();
        serve_release("2.0.0");
        serve_installer();
        boxes.clear();
        offers.clear();
        std::vector<std::string> order;
        std::string handed_over;
        MessageBox::set_handler([&](MessageBox::Icon, QWidget*, const QString& title, const QString& text) {
            boxes.push_back({MessageBox::Icon::INFORMATION, title, text});
            order.push_back(title.toStdString());
            return QMessageBox::Ok;
        });
        MainWindow::Options options;
        options.install_supported = true;
        options.launch_installer = [&](const std::string& path, const std::string& version) {
            order.push_back(window->tray->isVisible() ? "launch" : "launch after quit");
            handed_over = path + " " + version;
            if (launch_fails) {
                throw UpdateInstallError("Die Installation konnte nicht gestartet werden: kaputt");
            }
        };
        create(std::move(options));
        accept_offer = true;
        check(true);
        ASSERT_TRUE(wait([&] { return !order.empty() && order.back() != "Update wird installiert"; }));
        EXPECT_EQ(handed_over, (dir / "updates/KestruneSetup-2.0.0.exe") + " 2.0.0");
        if (launch_fails) {
            EXPECT_EQ(order, (std::vector<std::string>{"Update wird installiert", "launch", "Update nicht möglich"}));
            EXPECT_TRUE(boxes.back().text.startsWith(
                QStringLiteral("Die Installation konnte nicht gestartet werden: kaputt\n\n")));
            EXPECT_TRUE(window->tray->isVisible());
        } else {
            EXPECT_EQ(order, (std::vector<std::string>{"Update wird installiert", "launch"}));
            EXPECT_EQ(boxes[0].text,
                      QStringLiteral("Kestrune wird jetzt geschlossen, aktualisiert und automatisch neu gestartet."));
            EXPECT_EQ(last_log(), QStringLiteral("Erfolg: Version 2.0.0 wird installiert."));
            EXPECT_FALSE(window->tray->isVisible());  // quit
        }
        test::close_window(window);
    }
}

// After an update: the notice, the report of a failed installation and the clean-up, which keeps
// trying while the old installer is still held. A start without "--updated" tries once.
TEST_F(UpdateFlow, AStartAfterAnUpdateReportsAndCleansUp) {
    // The update folders start out unusable (a file stands in their place), so every attempt
    // leaves something pending, until an installer appears to be removed.
    dir.write("after-update", "");
    dir.write("plain", "");
    MainWindow::Options options;
    options.after_update = true;
    options.update_service = service("after-update");
    create(std::move(options));
    MainWindow::Options plain_options;
    plain_options.coordinator.engine = engine;
    plain_options.after_update = false;
    plain_options.update_service = service("plain");
    auto plain = std::make_unique<MainWindow>(config, store, nullptr, std::move(plain_options));

    ASSERT_TRUE(wait([&] { return !balloons.empty(); }, 3s));
    EXPECT_EQ(balloons,
              (std::vector<QString>{QStringLiteral("Kestrune aktualisiert: Update abgeschlossen – Kestrune 1.2.3 wurde "
                                                   "erfolgreich gestartet.")}));
    EXPECT_EQ(last_log(), QStringLiteral("Erfolg: Update abgeschlossen – Kestrune 1.2.3 wurde erfolgreich gestartet."));

    // Past the first attempt (3 s after start) the folders become real, each with an installer.
    pump(3500ms);
    for (const char* name : {"after-update", "plain"}) {
        std::filesystem::remove(dir / name);
        dir.write(std::string(name) + "/KestruneSetup-1.2.2.exe", "old");
    }
    ASSERT_TRUE(wait([&] { return !dir.exists("after-update/KestruneSetup-1.2.2.exe"); }, 8s));
    EXPECT_TRUE(dir.exists("plain/KestruneSetup-1.2.2.exe"));
    EXPECT_TRUE(boxes.empty());
    test::close_window(plain);
}

TEST_F(UpdateFlow, AFailedInstallationIsReportedOnceAtTheNextStart) {
    dir.write("updates/update-result.json", R"({"success": false, "message": "Setup endete mit Code 2."})");
    create();
    ASSERT_TRUE(wait([&] { return !boxes.empty(); }, 3s));
    EXPECT_EQ(boxes[0].title, QStringLiteral("Update nicht abgeschlossen"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Setup endete mit Code 2.\n\nGestartete Version: 1.2.3\nProtokolle: ") +
                                 QString::fromStdString(dir / "updates"));
    EXPECT_EQ(last_log(), QStringLiteral("Fehler: Setup endete mit Code 2."));
    EXPECT_FALSE(dir.exists("updates/update-result.json"));
    test::close_window(window);
    boxes.clear();
    create();
    EXPECT_FALSE(wait([&] { return !boxes.empty(); }, 1500ms));
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
    // Before any thread exists: the release server's port is then private to this process.
    kestrune::test::isolate_network();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
