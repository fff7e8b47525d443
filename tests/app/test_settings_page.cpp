// The settings page built offscreen in the real main window: its controls, applying them to the
// theme of every open window and to the configuration file, the autostart entry in a temporary
// XDG_CONFIG_HOME, and every failure path with its box, through the MessageBox seam.

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QThreadPool>

#include "app/elided_label.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/theme.h"
#include "app/update_controller.h"
#include "core/autostart.h"
#include "core/errors.h"
#include "core/state_store.h"
#include "core/version.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "app/window_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::ScopedEnv;
using test::TempDir;

TEST(SettingsTexts, LastUpdateCheckLine) {
    struct Case {
        std::optional<std::string> stamp;
        const char* text;
    };
    const Case cases[] = {
        {std::nullopt, "Letzte erfolgreiche Updateprüfung: noch keine"},
        {"2025-03-01T14:05:09", "Letzte erfolgreiche Updateprüfung: 01.03.2025  14:05:09"},
        {"gestern <b>früh</b>", "Letzte erfolgreiche Updateprüfung: gestern <b>früh</b>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QString::fromUtf8(c.text), last_update_check_text(c.stamp));
    }
}

class SettingsPage : public ::testing::Test {
protected:
    void SetUp() override {
        test::record_boxes(boxes, answer);
        dir.write("blocker", "");  // a file where the broken store wants its folder
    }

    void TearDown() override {
        test::close_window(window);
        MessageBox::set_handler({});
        // The theme is the application's: the next test starts from the one before.
        QApplication::setFont(app_font);
        qApp->setStyleSheet(app_style_sheet);
    }

    void create(ConfigStore& with_store, MainWindow::Options options = {}) {
        options.coordinator.engine = engine;
        if (!options.update_service) {
            options.update_service = test::unreachable_update_service();
        }
        window = std::make_unique<MainWindow>(config, with_store, nullptr, std::move(options));
    }
    void create(MainWindow::Options options = {}) { create(store, std::move(options)); }

    template <typename T>
    T* find(const char* name) const {
        T* child = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    void apply() { find<QPushButton>("save_settings_button")->click(); }

    bool logged(const QString& level, const QString& detail = {}) const {
        auto* table = find<QTableWidget>("log_table");
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 1)->text() == QStringLiteral("Einstellungen") &&
                table->item(row, 2)->text() == level && (detail.isEmpty() || table->item(row, 3)->text() == detail)) {
                return true;
            }
        }
        return false;
    }

    bool entry_exists() const { return dir.exists("xdg/autostart/kestrune.desktop"); }
    std::string entry() const { return dir.read("xdg/autostart/kestrune.desktop"); }
    static std::string our_entry() { return desktop_entry(platform::executable_path()); }

    const QFont app_font = QApplication::font();
    const QString app_style_sheet = qApp->styleSheet();
    TempDir dir;
    ScopedEnv local_app_data{"LOCALAPPDATA", dir / "local"};
    ScopedEnv config_home{"XDG_CONFIG_HOME", dir / "xdg"};
    AppConfig config;
    ConfigStore store{dir / "local/Kestrune/config.json"};
    ConfigStore broken_store{dir / "blocker/config.json"};
    std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(std::make_shared<StateStore>(dir / "state.json"));
    std::unique_ptr<MainWindow> window;
    std::vector<Box> boxes;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
};

TEST_F(SettingsPage, ControlsShowTheSettingsAndTheSliderMovesOnlyItsLabel) {
    const QStringList families = QFontDatabase::families();
    ASSERT_GE(families.size(), 2);
    AppSettings& settings = config.settings;
    settings.autostart = true;
    settings.font_family = families[1].toStdString();
    settings.font_size = 13;
    settings.font_weight = "bold";
    settings.ui_scale = 125;
    settings.check_updates_on_start = false;
    settings.last_update_check = "2025-03-01T14:05:09";
    create();

    EXPECT_TRUE(find<QCheckBox>("autostart_check")->isChecked());
    EXPECT_EQ(find<QCheckBox>("autostart_check")->text(), QStringLiteral("Kestrune mit Windows starten"));
    auto* fonts = find<QComboBox>("font_combo");
    EXPECT_EQ(fonts->count(), families.size());
    EXPECT_EQ(fonts->itemText(0), families[0]);
    EXPECT_EQ(fonts->currentText(), families[1]);
    EXPECT_EQ(find<QSpinBox>("font_size_spin")->value(), 13);
    EXPECT_EQ(find<QSpinBox>("font_size_spin")->minimum(), 8);
    EXPECT_EQ(find<QSpinBox>("font_size_spin")->maximum(), 18);
    auto* weight = find<QComboBox>("font_weight_combo");
    EXPECT_EQ(weight->currentText(), QStringLiteral("Fett"));
    EXPECT_EQ(weight->itemText(0), QStringLiteral("Regulär"));
    EXPECT_EQ(weight->itemData(0).toString(), QStringLiteral("regular"));
    auto* slider = find<QSlider>("scale_slider");
    EXPECT_EQ(slider->value(), 125);
    EXPECT_EQ(slider->minimum(), 80);
    EXPECT_EQ(slider->maximum(), 150);
    EXPECT_EQ(find<QLabel>("scale_value")->text(), QStringLiteral("125 %"));
    EXPECT_FALSE(find<QCheckBox>("update_check_box")->isChecked());
    EXPECT_EQ(find<QLabel>("installed_version_label")->text(),
              QStringLiteral("Installierte Version: ") + QString::fromStdString(application_version()));
    EXPECT_EQ(find<QLabel>("last_update_check_label")->text(),
              QStringLiteral("Letzte erfolgreiche Updateprüfung: 01.03.2025  14:05:09"));
    EXPECT_EQ(find<QLabel>("last_update_check_label")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(find<QPushButton>("save_settings_button")->property("primary").toBool());
    EXPECT_TRUE(find<QPushButton>("update_button")->isEnabled());

    const QFont font_before = QApplication::font();
    slider->setValue(140);
    EXPECT_EQ(find<QLabel>("scale_value")->text(), QStringLiteral("140 %"));
    EXPECT_EQ(settings.ui_scale, 125);
    EXPECT_EQ(QApplication::font(), font_before);
    EXPECT_EQ(qApp->styleSheet(), app_style_sheet);
    EXPECT_FALSE(dir.exists("local/Kestrune/config.json"));
}

// The default family exists on no Linux: the list must show the family Qt draws in its place, so
// that applying another setting keeps the window's font.
TEST_F(SettingsPage, FontListShowsTheFamilyQtUsesForAMissingOne) {
    const QStringList families = QFontDatabase::families();
    ASSERT_FALSE(families.contains(QStringLiteral("Segoe UI Variable")));
    const QString shown = QFontInfo(theme_font(config.settings)).family();
    ASSERT_TRUE(families.contains(shown)) << shown.toStdString();
    if (shown == families[0]) {
        GTEST_SKIP() << "the substitute sorts first here: nothing tells the two choices apart";
    }
    apply_theme(*qApp, config.settings);
    create();
    EXPECT_EQ(find<QComboBox>("font_combo")->currentText(), shown);

    find<QSlider>("scale_slider")->setValue(110);
    apply();
    EXPECT_EQ(config.settings.font_family, shown.toStdString());
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), shown);
    EXPECT_EQ(store.load().settings.font_family, shown.toStdString());
}

TEST_F(SettingsPage, ApplyingReachesEveryOpenWindowAtOnceAndSurvivesARestart) {
    create();
    window->show();
    QLabel other_window(QStringLiteral("Ein zweites Fenster"));
    other_window.show();
    const QStringList families = QFontDatabase::families();
    auto* fonts = find<QComboBox>("font_combo");
    const QString family = families[fonts->currentIndex() == 0 ? 1 : 0];

    fonts->setCurrentText(family);
    find<QSpinBox>("font_size_spin")->setValue(12);
    find<QComboBox>("font_weight_combo")->setCurrentIndex(1);
    find<QSlider>("scale_slider")->setValue(150);
    find<QCheckBox>("update_check_box")->setChecked(false);
    apply();

    AppSettings expected;
    expected.font_family = family.toStdString();
    expected.font_size = 12;
    expected.font_weight = "bold";
    expected.ui_scale = 150;
    expected.check_updates_on_start = false;
    EXPECT_EQ(config.settings, expected);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(logged(QStringLiteral("Erfolg"), QStringLiteral("Darstellung und Systemstart wurden übernommen.")));
    EXPECT_EQ(qApp->styleSheet(), style_sheet(expected));
    EXPECT_EQ(QApplication::font(), theme_font(expected));
    // 12 points at 150 %, bold, in the chosen family: in this window, its sheet-styled buttons, and
    // in any other window that is open.
    for (QWidget* widget : std::initializer_list<QWidget*>{find<QLabel>("scale_value"),
                                                           find<QPushButton>("sync_all_button"), &other_window}) {
        EXPECT_EQ(widget->font().pointSize(), 18) << widget->objectName().toStdString();
        EXPECT_EQ(widget->font().family(), family);
        EXPECT_TRUE(widget->font().bold());
    }
    EXPECT_EQ(find<QLabel>("PageTitle")->font().pixelSize(), 34);  // 23 px at 150 %

    EXPECT_EQ(store.load().settings, expected);
    window->coordinator->stop();
    window.reset();
    config = store.load();
    create();
    EXPECT_EQ(find<QComboBox>("font_combo")->currentText(), family);
    EXPECT_EQ(find<QSpinBox>("font_size_spin")->value(), 12);
    EXPECT_EQ(find<QComboBox>("font_weight_combo")->currentData().toString(), QStringLiteral("bold"));
    EXPECT_EQ(find<QSlider>("scale_slider")->value(), 150);
    EXPECT_FALSE(find<QCheckBox>("update_check_box")->isChecked());
}

// The largest font at the largest scale does not fit the window's height: the page scrolls, and no
// control is squeezed below the height its text needs.
TEST_F(SettingsPage, LargestFontScrollsInsteadOfSqueezing) {
    create();
    window->show();
    find<QPushButton>("settings_nav_button")->click();
    find<QSpinBox>("font_size_spin")->setValue(18);
    find<QComboBox>("font_weight_combo")->setCurrentIndex(1);
    find<QSlider>("scale_slider")->setValue(150);
    apply();
    QApplication::processEvents();
    for (const char* name : {"autostart_check", "font_combo", "font_size_spin", "scale_value", "save_settings_button",
                             "last_update_check_label", "update_check_box", "update_button"}) {
        auto* control = find<QWidget>(name);
        EXPECT_GE(control->height(), control->minimumSizeHint().height()) << name;
    }
    EXPECT_TRUE(window->findChild<QScrollArea*>(QStringLiteral("settings_page"))->verticalScrollBar()->isVisible());
}

TEST_F(SettingsPage, AutostartEntryFollowsTheCheckBoxOnly) {
    create();
    auto* autostart = find<QCheckBox>("autostart_check");
    autostart->setChecked(true);
    apply();
    ASSERT_TRUE(entry_exists());
    EXPECT_EQ(entry(), our_entry());
    EXPECT_TRUE(store.load().settings.autostart);

    // Applied again with the box as it was: the entry is not touched.
    dir.write("xdg/autostart/kestrune.desktop", "von Hand");
    find<QSpinBox>("font_size_spin")->setValue(11);
    apply();
    EXPECT_EQ(entry(), "von Hand");

    autostart->setChecked(false);
    apply();
    EXPECT_FALSE(entry_exists());
    EXPECT_FALSE(store.load().settings.autostart);
    EXPECT_TRUE(boxes.empty());
}

// Registered, then the save failed: the registration is undone, so the program does not start at
// logon while the page says off (or the other way round).
TEST_F(SettingsPage, FailedSaveLeavesSettingAndRegistrationInAgreement) {
    for (const bool was_on : {false, true}) {
        SCOPED_TRACE(was_on ? "switching off" : "switching on");
        boxes.clear();
        config.settings.autostart = was_on;
        platform::remove_file(dir / "xdg/autostart/kestrune.desktop");
        if (was_on) {
            ASSERT_TRUE(set_autostart(true));
        }
        qApp->setStyleSheet(app_style_sheet);
        create(broken_store);
        find<QCheckBox>("autostart_check")->setChecked(!was_on);
        find<QSpinBox>("font_size_spin")->setValue(15);
        apply();

        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].icon, MessageBox::Icon::CRITICAL);
        EXPECT_EQ(boxes[0].title, QStringLiteral("Einstellungen konnten nicht gespeichert werden"));
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("blocker"))) << boxes[0].text.toStdString();
        EXPECT_EQ(config.settings.autostart, was_on);
        EXPECT_EQ(entry_exists(), was_on);
        if (was_on) {
            EXPECT_EQ(entry(), our_entry());
        }
        // The other values stay for the next save, but nothing is applied.
        EXPECT_EQ(config.settings.font_size, 15);
        EXPECT_EQ(qApp->styleSheet(), app_style_sheet);
        EXPECT_FALSE(logged(QStringLiteral("Erfolg")));
        EXPECT_EQ(find<QCheckBox>("autostart_check")->isChecked(), !was_on);  // applying again retries
        window->coordinator->stop();
        window.reset();
    }
}

TEST_F(SettingsPage, FailedRegistrationShowsTheBoxAndSavesNothing) {
    dir.write("xdg/autostart", "");  // a file where the autostart folder belongs
    create();
    find<QCheckBox>("autostart_check")->setChecked(true);
    find<QSpinBox>("font_size_spin")->setValue(15);
    apply();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Einstellungen konnten nicht gespeichert werden"));
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("autostart"))) << boxes[0].text.toStdString();
    EXPECT_FALSE(config.settings.autostart);
    EXPECT_FALSE(dir.exists("local/Kestrune/config.json"));
    EXPECT_EQ(qApp->styleSheet(), app_style_sheet);
}

TEST_F(SettingsPage, UndoingARegistrationThatFailsIsLogged) {
    std::vector<bool> calls;
    MainWindow::Options options;
    options.set_autostart = [&calls](bool enabled) {
        calls.push_back(enabled);
        if (calls.size() == 2) {
            throw OsError(EACCES, 0, "/etc/kestrune");
        }
        return true;
    };
    create(broken_store, std::move(options));
    find<QCheckBox>("autostart_check")->setChecked(true);
    apply();
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Einstellungen konnten nicht gespeichert werden"));
    EXPECT_FALSE(config.settings.autostart);
    EXPECT_TRUE(logged(QStringLiteral("Fehler"), QStringLiteral("Autostart konnte nicht zurückgesetzt werden: ") +
                                                     QString::fromUtf8(OsError(EACCES, 0, "/etc/kestrune").what())));
}

// Windows took the logon start only into the Run key, from which it does not start an elevated
// program: said in the log, not passed off as plain success.
TEST_F(SettingsPage, RunKeyFallbackIsLoggedAsAWarning) {
    for (const bool task_registered : {true, false}) {
        SCOPED_TRACE(task_registered ? "scheduled task" : "Run key");
        MainWindow::Options options;
        options.set_autostart = [task_registered](bool enabled) { return !enabled || task_registered; };
        config.settings.autostart = false;
        create(std::move(options));
        find<QCheckBox>("autostart_check")->setChecked(true);
        apply();
        EXPECT_TRUE(boxes.empty());
        EXPECT_TRUE(config.settings.autostart);
        EXPECT_TRUE(logged(QStringLiteral("Erfolg")));
        EXPECT_EQ(logged(QStringLiteral("Warnung"), autostart_fallback_warning()), !task_registered);
        window->coordinator->stop();
        window.reset();
    }
}

TEST_F(SettingsPage, UpdateButtonChecksByHandAndTheLastCheckLineFollows) {
    create();
    auto* button = find<QPushButton>("update_button");
    auto* line = find<QLabel>("last_update_check_label");
    const QString before = line->text();
    EXPECT_EQ(before, QStringLiteral("Letzte erfolgreiche Updateprüfung: noch keine"));
    button->click();
    EXPECT_EQ(find<ElidedLabel>("progress_text")->full_text(), QStringLiteral("Update wird geprüft …"));
    EXPECT_FALSE(button->isEnabled());  // while the check runs
    ASSERT_TRUE(test::wait_until([&] { return !boxes.empty(); }, 20s,
                                 [] {
                                     QApplication::processEvents();
                                     std::this_thread::sleep_for(2ms);
                                 }));
    EXPECT_EQ(boxes[0].title, QStringLiteral("Update nicht möglich"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(line->text(), before);  // a failed check is no check

    Q_EMIT window->updater->no_update(false);
    EXPECT_TRUE(config.settings.last_update_check.has_value());
    EXPECT_EQ(line->text(), last_update_check_text(config.settings.last_update_check));
    EXPECT_TRUE(line->text().contains(QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"))));
}

}  // namespace
}  // namespace kestrune
