// Start-up and shutdown of the whole program, in process (one process per test) with the message
// boxes and the notification-area probe answered by the test.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/app.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/theme.h"
#include "core/autostart.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrune {
namespace {

using test::ScopedEnv;
using test::TempDir;

struct ShownBox {
    MessageBox::Icon icon;
    QString title;
    QString text;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        MessageBox::set_handler([this](MessageBox::Icon icon, QWidget*, const QString& title, const QString& text) {
            boxes.push_back({icon, title, text});
            return QMessageBox::Ok;
        });
        set_system_tray_probe([this] {
            ++tray_polls;
            return tray_after_polls >= 0 && tray_polls > tray_after_polls;
        });
        set_startup_observer([this](QWidget* window) {
            observed_visible = window->isVisible();
            observed_tray_visible = static_cast<MainWindow*>(window)->tray->isVisible();
            lock_existed = dir.exists("runtime/kestrune.lock");
            observed_style_sheet = qApp->styleSheet();
            observed_point_size = QApplication::font().pointSize();
            observed_yes = QCoreApplication::translate("QPlatformTheme", "&Yes");
            QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
        });
    }

    int run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"kestrune"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        return run_application(static_cast<int>(args.size()), argv.data());
    }

    TempDir dir;
    ScopedEnv local_app_data{"LOCALAPPDATA", dir / "local"};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", dir / "runtime"};
    ScopedEnv config_home{"XDG_CONFIG_HOME", dir / "xdg"};
    std::vector<ShownBox> boxes;
    int tray_polls = 0;
    int tray_after_polls = 0;  // -1: never
    bool observed_visible = false;
    bool observed_tray_visible = false;
    bool lock_existed = false;
    QString observed_style_sheet;
    int observed_point_size = 0;
    QString observed_yes;
};

// Runs the real executable and returns its exit code and standard output.
std::pair<int, std::string> run_binary(const std::string& arguments, const std::string& environment = {}) {
    std::string command = environment + " " KESTRUNE_BINARY " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Probes, VersionFirstThenSmokeTestWithoutQtOrDisplay) {
    TempDir dir;
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=" + dir.path();
    EXPECT_EQ(std::make_pair(0, std::string("1.0.17\n")), run_binary("--version", env));
    EXPECT_EQ(std::make_pair(0, std::string("1.0.17\n")), run_binary("--smoke-test --version", env));
    EXPECT_EQ(std::make_pair(0, std::string()), run_binary("--smoke-test", env));
    EXPECT_FALSE(dir.exists("kestrune.lock"));
}

TEST_F(Startup, TrayAvailableAtOnceShowsWindowAndReleasesLock) {
    EXPECT_EQ(0, run());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(1, tray_polls);
    EXPECT_TRUE(observed_visible);
    EXPECT_TRUE(observed_tray_visible);
    EXPECT_TRUE(lock_existed);
    EXPECT_FALSE(dir.exists("runtime/kestrune.lock"));
    EXPECT_FALSE(dir.exists("local/Kestrune/config.json"));  // defaults are not written at once
}

TEST_F(Startup, MinimizedKeepsWindowHidden) {
    EXPECT_EQ(0, run({"--minimized"}));
    EXPECT_FALSE(observed_visible);
    EXPECT_TRUE(observed_tray_visible);
}

TEST_F(Startup, DamagedConfigurationShowsResetBoxAndRuns) {
    dir.write("local/Kestrune/config.json", "{kaputt");
    EXPECT_EQ(0, run());
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MessageBox::Icon::WARNING, boxes[0].icon);
    EXPECT_EQ(QStringLiteral("Konfiguration zurückgesetzt"), boxes[0].title);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Die Konfiguration war syntaktisch beschädigt (")));
    const QString recovery = boxes[0].text.section(QStringLiteral("Sicherung: "), 1);
    EXPECT_TRUE(recovery.contains(QStringLiteral("/local/Kestrune/config.defekt-")));
    EXPECT_EQ("{kaputt", platform::read_file(recovery.toStdString()));
    EXPECT_TRUE(observed_visible);
}

TEST_F(Startup, AppliesTheThemeOfTheLoadedSettingsAndQtsGermanTexts) {
    dir.write("local/Kestrune/config.json", R"({"tasks": [], "settings": {"font_size": 10, "ui_scale": 150}})");
    EXPECT_EQ(0, run());
    EXPECT_TRUE(boxes.empty());
    AppSettings settings;
    settings.font_size = 10;
    settings.ui_scale = 150;
    EXPECT_EQ(style_sheet(settings), observed_style_sheet);
    EXPECT_EQ(15, observed_point_size);
    EXPECT_EQ(QStringLiteral("&Ja"), observed_yes);  // Qt's own buttons speak German
}

// What the autostart entry holds before and after a start; nothing: no entry. Paths are relative
// to the test's folder, "(this program)" stands for the running one.
struct RefreshCase {
    const char* label;
    bool autostart;
    std::optional<std::string> program_before;
    std::optional<std::string> program_after;
};

class AutostartRefresh : public Startup, public ::testing::WithParamInterface<RefreshCase> {
protected:
    std::string program(const std::string& name) const {
        return name == "(this program)" ? platform::executable_path() : dir / name;
    }
};

// No program counts as installed here: the entry is written anew when its program is gone, and
// left alone while it starts an existing one (this or another copy) or autostart is off.
TEST_P(AutostartRefresh, FollowsAProgramThatMoved) {
    const RefreshCase& c = GetParam();
    dir.write("andere Kopie/kestrune", "");
    if (c.program_before) {
        dir.write("xdg/autostart/kestrune.desktop", desktop_entry(program(*c.program_before)));
    }
    dir.write("local/Kestrune/config.json",
              std::string(R"({"tasks": [], "settings": {"autostart": )") + (c.autostart ? "true" : "false") + "}}");
    EXPECT_EQ(0, run({"--minimized"}));
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(c.program_after.has_value(), dir.exists("xdg/autostart/kestrune.desktop"));
    if (c.program_after) {
        EXPECT_EQ(desktop_entry(program(*c.program_after)), dir.read("xdg/autostart/kestrune.desktop"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutostartRefresh,
    ::testing::Values(RefreshCase{"missing", true, std::nullopt, "(this program)"},
                      RefreshCase{"program_moved", true, "verschoben/kestrune", "(this program)"},
                      RefreshCase{"this_program", true, "(this program)", "(this program)"},
                      RefreshCase{"another_copy", true, "andere Kopie/kestrune", "andere Kopie/kestrune"},
                      RefreshCase{"autostart_off", false, "verschoben/kestrune", "verschoben/kestrune"}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST_F(Startup, TrayAppearingLaterIsPolledEveryQuarterSecond) {
    tray_after_polls = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, run());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(4, tray_polls);
    EXPECT_GE(waited, std::chrono::milliseconds(750));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Startup, MissingTrayEndsAfterFifteenSecondsWithoutLoading) {
    tray_after_polls = -1;
    dir.write("local/Kestrune/config.json", "{kaputt");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, run());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(17));
    EXPECT_NEAR(61, tray_polls, 2);
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MessageBox::Icon::CRITICAL, boxes[0].icon);
    EXPECT_EQ(QStringLiteral("Infobereich nicht verfügbar"), boxes[0].title);
    EXPECT_EQ(QStringLiteral("Kestrune benötigt den Windows-Infobereich."), boxes[0].text);
    EXPECT_EQ("{kaputt", dir.read("local/Kestrune/config.json"));  // nothing loaded, nothing moved
}

TEST_F(Startup, SecondInstanceShowsBoxAndLeavesFirstRunning) {
    // The first instance: the real program, which holds the lock while it waits for a tray that
    // the offscreen platform never offers.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    char arg0[] = KESTRUNE_BINARY;
    char* argv[] = {arg0, nullptr};
    pid_t first = 0;
    ASSERT_EQ(0, ::posix_spawn(&first, KESTRUNE_BINARY, nullptr, nullptr, argv, envp.data()));
    for (int i = 0; i < 100 && !dir.exists("runtime/kestrune.lock"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(dir.exists("runtime/kestrune.lock"));

    EXPECT_EQ(0, run());
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MessageBox::Icon::INFORMATION, boxes[0].icon);
    EXPECT_EQ(QStringLiteral("Kestrune läuft bereits"), boxes[0].title);
    EXPECT_EQ(QStringLiteral("Kestrune ist bereits im Infobereich aktiv."), boxes[0].text);
    EXPECT_EQ(0, tray_polls);

    int status = 0;
    EXPECT_EQ(0, ::waitpid(first, &status, WNOHANG));  // still running
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
}

TEST_F(Startup, StaleLockOfDeadInstanceDoesNotBlock) {
    // A lock file naming a process that no longer exists.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The runtime folder as the system makes it: Qt takes one that others may read for none of the
    // user's, and falls back to a folder shared with every other instance running meanwhile.
    std::filesystem::create_directories(std::filesystem::path(dir / "runtime"));
    std::filesystem::permissions(std::filesystem::path(dir / "runtime"), std::filesystem::perms::owner_all);
    dir.write("runtime/kestrune.lock", "999999\nkestrune\n" + std::string(host) + "\n");
    EXPECT_EQ(0, run());
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? std::string() : boxes.front().text.toStdString());
}

}  // namespace
}  // namespace kestrune
