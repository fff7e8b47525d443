// The update controller against the loopback release server: one action at a time, results as
// signals in the GUI thread, in the promised order, and a service that outlives its controller.

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include "app/update_controller.h"
#include "core/errors.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace kestrune {
namespace {

using test::sha256_hex;
using test::TempDir;
using test::update_server;

// Has to match the owner and repository the fixture gives the service, or the routes set under
// this path would not be asked for.
constexpr const char* RELEASE_PATH = "/api/v1/repos/Ostrivel/Kestrune/releases/latest";

// What the controller emitted, in order, with the thread it arrived in.
struct Event {
    std::string name;
    // Holds the version, the error message, the progress text or the installer path, depending on
    // the signal.
    QString text;
    int number = 0;
    // The new state for "busy" and the manual flag for update_available, no_update and error.
    // Progress and install_ready carry no flag and leave it false.
    bool flag = false;
    QThread* thread = nullptr;
};

// A real service talks to the loopback server from a worker, while record() notes every signal in
// events. Tests set up routes first, start an action, wait for its result and compare the whole
// sequence, so a missing, extra or misplaced signal shows up.
class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs. The controller is then
        // null, which reset() accepts.
        if (std::string reason = update_server().start(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        // The server is shared by the tests, so routes and counted requests of an earlier one have
        // to go. One test relies on there being no release, another on exactly one request.
        update_server().clear();
        service = std::make_shared<GiteaUpdateService>("1.2.3", update_server().base_url(), GITEA_OWNER,
                                                       GITEA_REPOSITORY, dir / "updates", update_server().ca_file());
        controller = std::make_unique<UpdateController>(service);
        // Connected before any action starts, because busy_changed(true) is emitted within the
        // call that starts it.
        record(controller.get());
    }

    void TearDown() override {
        // The controller goes first so that no more results reach the fixture, then running
        // workers are waited for. Deferred deletions are sent by hand because no event loop is
        // running here to carry them out.
        controller.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void record(UpdateController* c) {
        auto add = [this](Event event) {
            event.thread = QThread::currentThread();
            events.push_back(std::move(event));
        };
        // With context as receiver the lambdas run in its thread, and the connections end when it
        // is destroyed.
        QObject::connect(c, &UpdateController::busy_changed, &context, [add](bool busy) {
            add({"busy", {}, 0, busy});
        });
        QObject::connect(c, &UpdateController::update_available, &context, [add](const UpdateInfo& info, bool manual) {
            add({"update_available", QString::fromStdString(info.version), 0, manual});
        });
        QObject::connect(c, &UpdateController::no_update, &context, [add](bool manual) {
            add({"no_update", {}, 0, manual});
        });
        QObject::connect(c, &UpdateController::error, &context, [add](const QString& message, bool manual) {
            add({"error", message, 0, manual});
        });
        QObject::connect(c, &UpdateController::progress, &context, [add](int percent, const QString& text) {
            add({"progress", text, percent, false});
        });
        QObject::connect(c, &UpdateController::install_ready, &context, [add](const QString& path, const UpdateInfo&) {
            add({"install_ready", path, 0, false});
        });
    }

    // Counts the results since the start of the test, not since the last call, so a second action
    // needs a count of 2. Busy and progress events do not count. Gives up after 20 seconds.
    bool wait_for_result(std::size_t count = 1) {
        return QTest::qWaitFor(
            [&] {
                return std::count_if(events.begin(), events.end(), [](const Event& e) {
                           return e.name == "update_available" || e.name == "no_update" || e.name == "error" ||
                                  e.name == "install_ready";
                       }) >= static_cast<long>(count);
            },
            20000);
    }

    // Writes the busy state into the name, so one comparison of strings also covers the switching
    // on and off.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const Event& event : events) {
            result.push_back(event.name == "busy" ? (event.flag ? "busy:true" : "busy:false") : event.name);
        }
        return result;
    }

    // The release has the tag "v" plus the version and two assets, the installer and its checksum
    // file, whose name is the installer's plus ".sha256".
    void serve_release(const std::string& version) {
        const std::string base = update_server().base_url();
        const std::string installer_name = "KestruneSetup-" + version + ".exe";
        Json release{
            {"tag_name", "v" + version},
            {"assets", Json::array({{{"name", installer_name}, {"browser_download_url", base + "/files/setup.exe"}},
                                    {{"name", installer_name + ".sha256"},
                                     {"browser_download_url", base + "/files/setup.exe.sha256"}}})}};
        update_server().route(RELEASE_PATH, {{"body", release.dump()}});
    }

    // The digest is passed separately from the bytes, so a test can serve one that does not fit.
    void serve_installer(const std::string& bytes, const std::string& digest) {
        const std::string file = update_server().folder() + "/controller-installer.bin";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the route offers it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        update_server().route("/files/setup.exe", {{"body_file", file}});
        update_server().route("/files/setup.exe.sha256", {{"body", digest + "\n"}});
    }

    // Points to the same addresses that serve_installer() fills, so a download can be tested
    // without a check before it.
    UpdateInfo info_for(const std::string& version) const {
        const std::string base = update_server().base_url();
        return UpdateInfo{version,
                          "Kestrune " + version,
                          "",
                          base,
                          "KestruneSetup-" + version + ".exe",
                          base + "/files/setup.exe",
                          base + "/files/setup.exe.sha256",
                          0};
    }

    TempDir dir;
    QObject context;
    std::shared_ptr<GiteaUpdateService> service;
    // Reset in TearDown rather than left to the destructor: events is declared later and so would
    // be destroyed before the controller that still reports into it.
    std::unique_ptr<UpdateController> controller;
    std::vector<Event> events;
};

TEST_F(UpdateControllerTest, DeliversBusyThenTheResultInTheGuiThread) {
    serve_release("1.2.4");
    EXPECT_FALSE(controller->busy());
    controller->check(true);
    // Busy is set within check() itself, before the worker has answered, which is what lets a
    // second request be turned down at once.
    EXPECT_TRUE(controller->busy());
    ASSERT_TRUE(wait_for_result());
    EXPECT_EQ(names(), (std::vector<std::string>{"busy:true", "busy:false", "update_available"}));
    EXPECT_EQ(events.back().text, QString::fromUtf8("1.2.4"));
    EXPECT_TRUE(events.back().flag);
    for (const Event& event : events) {
        EXPECT_EQ(event.thread, QCoreApplication::instance()->thread()) << event.name;
    }
    EXPECT_FALSE(controller->busy());
}

// A missing release counts as no update, an HTTP 500 as an error. Each action adds three events,
// so the results stand at positions 2, 5 and 8.
TEST_F(UpdateControllerTest, CarriesTheManualFlagToEveryKindOfResult) {
    controller->check(false);  // no release at all
    ASSERT_TRUE(wait_for_result(1));
    update_server().route(RELEASE_PATH, {{"status", 500}});
    controller->check(false);
    ASSERT_TRUE(wait_for_result(2));
    controller->check(true);
    ASSERT_TRUE(wait_for_result(3));
    EXPECT_EQ(names(), (std::vector<std::string>{"busy:true", "busy:false", "no_update", "busy:true", "busy:false",
                                                 "error", "busy:true", "busy:false", "error"}));
    EXPECT_FALSE(events[2].flag);
    EXPECT_EQ(events[5].text, QString::fromUtf8("Gitea antwortete mit HTTP 500."));
    EXPECT_FALSE(events[5].flag);
    EXPECT_TRUE(events[8].flag);
}

TEST_F(UpdateControllerTest, DropsRequestsWhileAnActionRuns) {
    serve_release("1.2.4");
    controller->check();
    controller->check(true);                  // dropped: not even busy_changed
    controller->download(info_for("1.2.4"));  // dropped as well
    // The event loop has not run since check(), so the result cannot have arrived yet, however
    // fast the worker is.
    EXPECT_EQ(names(), std::vector<std::string>{"busy:true"});
    ASSERT_TRUE(wait_for_result());
    // Lets any further worker finish and its signals arrive before the sequence is compared again,
    // so a request that was not dropped would be seen.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(names(), (std::vector<std::string>{"busy:true", "busy:false", "update_available"}));
    EXPECT_FALSE(events.back().flag);
    EXPECT_EQ(update_server().requests().size(), 1u);
}

TEST_F(UpdateControllerTest, ReportsDownloadProgressAndEndsWithTheVerifiedInstaller) {
    // The fixed seed gives the same bytes in each run, and random content makes swapped or
    // repeated blocks visible in the comparison.
    std::mt19937 generator(5);
    std::string installer(2 * 1048576 + 100, '\0');
    for (char& c : installer) {
        c = static_cast<char>(generator());
    }
    serve_installer(installer, sha256_hex(installer));
    controller->download(info_for("1.2.4"));
    ASSERT_TRUE(wait_for_result());
    EXPECT_EQ(names(), (std::vector<std::string>{"busy:true", "progress", "progress", "progress", "progress",
                                                 "busy:false", "install_ready"}));
    const QString loading = QString::fromUtf8("Installer wird heruntergeladen …");
    // The installer has 2097252 bytes. After the first 1048576 the share comes to 50 percent. The
    // second such block reaches 99.995 percent and the last 100 bytes complete the file, but both
    // are reported as 99, because 100 is kept for the time after the checksum check.
    EXPECT_EQ(events[1].number, 50);
    EXPECT_EQ(events[2].number, 99);
    EXPECT_EQ(events[3].number, 99);
    EXPECT_EQ(events[1].text, loading);
    EXPECT_EQ(events[4].number, 100);
    EXPECT_EQ(events[4].text, QString::fromUtf8("Installer geprüft und bereit"));
    EXPECT_EQ(events[6].text, QString::fromStdString(dir / "updates/KestruneSetup-1.2.4.exe"));
    // Compared with EXPECT_TRUE so that a mismatch prints this short message and not two megabytes
    // of binary data.
    EXPECT_TRUE(dir.read("updates/KestruneSetup-1.2.4.exe") == installer) << "the kept installer differs";
    for (const Event& event : events) {
        EXPECT_EQ(event.thread, QCoreApplication::instance()->thread()) << event.name;
    }
}

// The digest belongs to other bytes, so the check has to fail. download() takes no manual flag,
// and its errors are reported as manual.
TEST_F(UpdateControllerTest, ReportsAFailedDownloadAsManual) {
    serve_installer("not the installer", sha256_hex("the installer"));
    controller->download(info_for("1.2.4"));
    ASSERT_TRUE(wait_for_result());
    ASSERT_EQ(names().back(), "error");
    EXPECT_EQ(
        events.back().text,
        QString::fromUtf8("Die SHA-256-Prüfung des Installers ist fehlgeschlagen; die Datei wird nicht ausgeführt."));
    EXPECT_TRUE(events.back().flag);
    EXPECT_FALSE(controller->busy());
}

// This works because busy turns false before the result is emitted. In the other order the
// download() called from the slot would be dropped as a request during a running action.
TEST_F(UpdateControllerTest, LetsTheReceiverOfAResultStartTheNextAction) {
    serve_release("1.2.4");
    serve_installer("installer bytes", sha256_hex("installer bytes"));
    // Connected after the recorder, and Qt calls slots in the order of connection, so
    // update_available is noted before the busy:true of the download it starts.
    QObject::connect(controller.get(), &UpdateController::update_available, &context,
                     [this](const UpdateInfo& info, bool) { controller->download(info); });
    controller->check();
    ASSERT_TRUE(wait_for_result(2));
    // The 15 bytes arrive in one block, so there is one progress report for the download and one
    // after the check.
    EXPECT_EQ(names(), (std::vector<std::string>{"busy:true", "busy:false", "update_available", "busy:true", "progress",
                                                 "progress", "busy:false", "install_ready"}));
}

TEST_F(UpdateControllerTest, KeepsTheServiceAliveForAWorkerThatOutlivesTheController) {
    // An answer that takes a moment: the controller is gone before it arrives.
    update_server().route(RELEASE_PATH, {{"body", "{}"}, {"stall_after", 0}, {"stall_seconds", 1}});
    std::weak_ptr<GiteaUpdateService> watched = service;
    controller->check();
    controller.reset();
    service.reset();
    // The test has given up its pointer and the controller is gone, so the worker's own share is
    // what keeps the service alive. It has to end with the worker, as the second check shows.
    EXPECT_FALSE(watched.expired());
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(watched.expired());
    // Delivers whatever the worker may still have posted, so that a late result would show up in
    // events.
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(names(), std::vector<std::string>{"busy:true"});  // nobody left to tell
}

TEST(UpdateControllerConstruction, BuildsItsServiceForTheRunningVersion) {
    TempDir dir;
    // Set before the controller is built, because the update folder is derived from this variable
    // during construction.
    test::ScopedEnv data("LOCALAPPDATA", dir.path());
    UpdateController controller("1.0.17");
    EXPECT_EQ(controller.service().current_version, "1.0.17");
    EXPECT_EQ(controller.service().update_directory, dir / "Kestrune/updates");
    EXPECT_EQ(controller.pool(), QThreadPool::globalInstance());
    EXPECT_FALSE(controller.busy());
    EXPECT_THROW(UpdateController("not a version"), ValidationError);
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
    // Before any thread exists: the release server's port is then private to this process.
    kestrune::test::isolate_network();
    // Queued signals and qWaitFor need the application object, and the thread it is created in is
    // the one the tests compare the events with.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
