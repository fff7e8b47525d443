// Task and settings records: validation on real folders, the JSON forms and the reading rules.

#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/models.h"
#include "support/native.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::TempDir;

// Checks how task, settings and configuration records take in outside values. SyncTask::validate
// runs against real folders, because whether a path is a file or a folder decides its answer;
// from_dict and to_dict run on Json values. TaskValidation builds a small tree before each test
// and turns a refusal into its message text. TaskReading supplies a record that loads enabled, and
// its tests change keys of that record. Reading has three outcomes that the tests keep apart: a
// value is repaired, a task is loaded but disabled, or from_dict throws.
class TaskValidation : public ::testing::Test {
protected:
    // The tree holds a folder within a folder, a file inside the source and a file beside both
    // folders, so that nesting and file/folder mix-ups can be produced with paths that really
    // exist.
    void SetUp() override {
        std::filesystem::create_directories(dir / "src/sub");
        std::filesystem::create_directories(dir / "dst");
        dir.write("src/file.txt", "x");
        dir.write("plain.txt", "x");
    }

    // An empty argument stays empty. Joined to the temporary folder it would name that folder, and
    // the rows about missing paths would test something else.
    SyncTask task(const std::string& source, const std::string& target) const {
        SyncTask t;
        t.name = "Aufgabe";
        t.source = source.empty() ? "" : dir / source;
        t.target = target.empty() ? "" : dir / target;
        return t;
    }

    // Takes the task by value because validate writes normalised values back into it; the caller's
    // task stays as built. An empty result means the task was accepted. Only ValidationError is
    // caught, so an exception of another kind fails the test.
    static std::string message_of(SyncTask t) {
        try {
            t.validate();
            return "";
        } catch (const ValidationError& error) {
            return error.what();
        }
    }

    TempDir dir;
};

// Fixes the message for each refusal and which one wins when two rules are broken: the row with an
// empty target also has interval 0, yet the path message is expected.
TEST_F(TaskValidation, MessagesInOrder) {
    struct Case {
        std::string source, target;
        SyncItemType type;
        std::string name;
        int interval;
        std::string expected;
    };
    // Paths count as identical after clean-up, so "src/" and "src/./sub/.." both equal "src". A
    // file task that targets the folder its file already lies in gets the same message. The
    // interval limits are inclusive: 1 and 10080 (7 * 24 * 60 minutes) pass, 0 and 10081 do not.
    // In the last row neither path exists and the task is still valid, so a share that is offline
    // does not invalidate its task.
    const std::vector<Case> cases = {
        {"src", "dst", SyncItemType::FOLDER, "  \t", 30, "Bitte einen Namen für die Aufgabe eingeben."},
        {"", "dst", SyncItemType::FOLDER, "n", 30, "Quell- und Zielpfade müssen angegeben werden."},
        {"src", "", SyncItemType::FOLDER, "n", 0, "Quell- und Zielpfade müssen angegeben werden."},
        {"src", "src/", SyncItemType::FOLDER, "n", 30,
         "Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen."},
        {"src", "src/./sub/..", SyncItemType::FOLDER, "n", 30,
         "Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen."},
        {"src/file.txt", "src", SyncItemType::FILE, "n", 30,
         "Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen."},
        {"src", "src/sub", SyncItemType::FOLDER, "n", 30, "Quell- und Zielordner dürfen nicht ineinander liegen."},
        {"src/sub", "src", SyncItemType::FOLDER, "n", 30, "Quell- und Zielordner dürfen nicht ineinander liegen."},
        {"src/sub", "dst", SyncItemType::FILE, "n", 30, "Die Quelle einer Dateiaufgabe muss eine Datei sein."},
        {"src/file.txt", "plain.txt", SyncItemType::FILE, "n", 30, "Das Ziel einer Dateiaufgabe muss ein Ordner sein."},
        {"plain.txt", "dst", SyncItemType::FOLDER, "n", 30, "Die Quelle einer Ordneraufgabe muss ein Ordner sein."},
        {"src", "plain.txt", SyncItemType::FOLDER, "n", 30, "Das Ziel einer Ordneraufgabe muss ein Ordner sein."},
        {"src", "dst", SyncItemType::FOLDER, "n", 0, "Das Intervall muss zwischen 1 Minute und 7 Tagen liegen."},
        {"src", "dst", SyncItemType::FOLDER, "n", 10081, "Das Intervall muss zwischen 1 Minute und 7 Tagen liegen."},
        {"src", "dst", SyncItemType::FOLDER, "n", 1, ""},
        {"src", "dst", SyncItemType::FOLDER, "n", 10080, ""},
        {"offline/nas", "dst/new", SyncItemType::FOLDER, "n", 30, ""},
    };
    for (const auto& c : cases) {
        SyncTask t = task(c.source, c.target);
        t.item_type = c.type;
        t.name = c.name;
        t.interval_minutes = c.interval;
        EXPECT_EQ(c.expected, message_of(t)) << c.source << " -> " << c.target;
    }
}

// Callers rely on validate changing the task itself: the name is trimmed, paths are cleaned and
// both lists come back sorted.
TEST_F(TaskValidation, WritesBackNormalisedValues) {
    SyncTask t = task("src/./sub/..", "dst/");
    t.name = "  Fotos  ";
    // Five entries end as three. "b/c" and "\b\c\" are two spellings of one path and merge, "a//x"
    // loses its empty component, and the blank entry leaves none of its own beside ".".
    t.selected_paths = {"b/c", "\\b\\c\\", "a//x", "  ", "."};
    t.ignored_paths = {"z", "a"};
    t.validate();
    EXPECT_EQ("Fotos", t.name);
    EXPECT_EQ(dir / "src", t.source);
    EXPECT_EQ(dir / "dst", t.target);
    // Sub-paths are stored with the platform's separator, so the expected list is converted too.
    EXPECT_EQ(test::native(std::vector<std::string>{".", "a/x", "b/c"}), t.selected_paths);
    EXPECT_EQ((std::vector<std::string>{"a", "z"}), t.ignored_paths);
}

// As text, "link" and "src" differ. The refusal only comes about if the link is followed before
// the two paths are compared.
TEST_F(TaskValidation, LinksAreResolved) {
    test::make_directory_link(dir / "src", dir / "link");
    SyncTask t = task("link", "src");
    EXPECT_EQ("Quell- und Zielpfade dürfen nicht identisch sein oder ineinander liegen.", message_of(t));
}

TEST_F(TaskValidation, FileTaskSelectsItsFileName) {
    SyncTask t = task("src/file.txt", "dst");
    t.item_type = SyncItemType::FILE;
    // A file task has one possible selection, the name of its source file. Whatever was selected
    // before is replaced and not merged.
    t.selected_paths = {"other", "x/y"};
    t.validate();
    EXPECT_EQ(std::vector<std::string>{"file.txt"}, t.selected_paths);
}

// A refusal does not roll back. Name and paths are handled before the sub-paths, so after the
// exception the task holds a trimmed name and a cleaned source next to the ignored list as it was
// given. Code that catches the error must not assume an unchanged task.
TEST_F(TaskValidation, BadSubPathFailsAfterPathsWereWrittenBack) {
    SyncTask t = task("src/sub/..", "dst");
    t.name = " n ";
    t.ignored_paths = {"a/../../etc"};
    EXPECT_THROW(t.validate(), ValidationError);
    EXPECT_EQ("n", t.name);
    EXPECT_EQ(dir / "src", t.source);
    EXPECT_EQ(std::vector<std::string>{"a/../../etc"}, t.ignored_paths);
}

TEST_F(TaskValidation, TildeExpandsToHome) {
    // The home folder comes from HOME, on Windows from USERPROFILE.
    test::ScopedEnv home(platform::native_path_style() == PathStyle::WINDOWS ? "USERPROFILE" : "HOME", dir.path());
    // The paths are set by hand below, since task() would put the temporary folder in front of the
    // "~".
    SyncTask t = task("", "");
    t.source = "~/src";
    t.target = "~/dst";
    t.validate();
    EXPECT_EQ(dir / "src", t.source);
}

TEST(TaskModel, NewTasksGetDistinctVersion4Ids) {
    // The 4 that opens the third group is the UUID version; the 8, 9, a or b that opens the fourth
    // is the variant.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        SyncTask t;
        EXPECT_TRUE(std::regex_match(t.id, uuid)) << t.id;
        ids.insert(t.id);
    }
    // The set drops repeats, so a single id given twice would leave fewer than 1000.
    EXPECT_EQ(1000u, ids.size());
}

// The order of the keys is part of the written form. It is not alphabetical, so the test also
// depends on Json keeping keys in the order they were inserted.
TEST(TaskModel, ToDictWritesEveryKeyInOrder) {
    SyncTask t;
    t.name = "Ä";
    Json data = t.to_dict();
    std::vector<std::string> keys;
    for (const auto& item : data.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ((std::vector<std::string>{"name", "source", "target", "id", "direction", "trigger", "delete_mode",
                                        "conflict_mode", "interval_minutes", "selected_paths", "ignored_paths",
                                        "enabled", "last_run", "item_type"}),
              keys);
    // A task that has not run yet still writes the key, with null as its value.
    EXPECT_TRUE(data["last_run"].is_null());
    EXPECT_EQ("one_way", data["direction"]);
    EXPECT_EQ("manual", data["trigger"]);
    EXPECT_EQ("keep", data["delete_mode"]);
    EXPECT_EQ("newer_wins", data["conflict_mode"]);
    EXPECT_EQ("folder", data["item_type"]);
}

class TaskReading : public ::testing::Test {
protected:
    // Neither folder is created, and missing folders are acceptable to validation. The record
    // therefore loads enabled, and a row that finds it disabled can put that down to the one key
    // it changed.
    Json base() const { return Json{{"name", "n"}, {"source", dir / "s"}, {"target", dir / "t"}}; }
    TempDir dir;
};

TEST_F(TaskReading, ReadingRules) {
    struct Case {
        const char* key;
        Json value;
        // Rows look at different fields of the loaded task, so each brings its own check.
        std::function<void(const SyncTask&)> check;
    };
    // Numbers lose their fraction towards zero (12.9 gives 12, -0.5 gives 0), true counts as 1,
    // and text may carry blanks and a plus sign. For "enabled", zero, null and empty text or lists
    // are false; any other text is true, even "no". An id of 0 or "" is replaced by a new one of
    // 36 characters, 32 digits and 4 hyphens, while 42 becomes the text "42". A value that can be
    // read but breaks a validation rule, such as "../x", leaves the task loaded and disabled.
    const std::vector<Case> cases = {
        {"interval_minutes", 12.9, [](const SyncTask& t) { EXPECT_EQ(12, t.interval_minutes); }},
        {"interval_minutes", -0.5, [](const SyncTask& t) { EXPECT_EQ(0, t.interval_minutes); }},
        {"interval_minutes", true, [](const SyncTask& t) { EXPECT_EQ(1, t.interval_minutes); }},
        {"interval_minutes", " +45 ", [](const SyncTask& t) { EXPECT_EQ(45, t.interval_minutes); }},
        {"interval_minutes", "99999999999999999999",
         [](const SyncTask& t) {
             EXPECT_FALSE(t.enabled);  // out of range: loaded disabled
         }},
        {"interval_minutes", 1e300, [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"interval_minutes", -1e300, [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"enabled", 0, [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"enabled", "", [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"enabled", Json::array(), [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"enabled", "no", [](const SyncTask& t) { EXPECT_TRUE(t.enabled); }},
        {"enabled", nullptr, [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"id", 0, [](const SyncTask& t) { EXPECT_EQ(36u, t.id.size()); }},
        {"id", "", [](const SyncTask& t) { EXPECT_EQ(36u, t.id.size()); }},
        {"id", 42, [](const SyncTask& t) { EXPECT_EQ("42", t.id); }},
        {"name", nullptr, [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"name", true, [](const SyncTask& t) { EXPECT_EQ("true", t.name); }},
        {"source", 5, [](const SyncTask& t) { EXPECT_TRUE(t.source.ends_with(test::native("/5"))); }},
        {"ignored_paths", "ab",
         [](const SyncTask& t) {
             // Text in place of a list is taken apart character by character.
             EXPECT_EQ((std::vector<std::string>{"a", "b"}), t.ignored_paths);
         }},
        {"ignored_paths", Json{{"y", 1}, {"x", 2}},
         [](const SyncTask& t) {
             // An object in place of a list contributes its keys, here sorted; the values 1 and 2
             // play no part.
             EXPECT_EQ((std::vector<std::string>{"x", "y"}), t.ignored_paths);
         }},
        {"ignored_paths", Json::array({1, "a/b"}),
         [](const SyncTask& t) {
             EXPECT_EQ(test::native(std::vector<std::string>{"1", "a/b"}), t.ignored_paths);
         }},
        {"selected_paths", Json::array({"../x"}), [](const SyncTask& t) { EXPECT_FALSE(t.enabled); }},
        {"selected_paths", Json::array({"/abs"}),
         [](const SyncTask& t) { EXPECT_EQ(std::vector<std::string>{"abs"}, t.selected_paths); }},
        {"last_run", 5, [](const SyncTask& t) { EXPECT_FALSE(t.last_run.has_value()); }},
        {"last_run", "2026-01-02T03:04:05", [](const SyncTask& t) { EXPECT_EQ("2026-01-02T03:04:05", *t.last_run); }},
    };
    for (const auto& c : cases) {
        Json data = base();
        data[c.key] = c.value;
        // The checks run inside lambdas that do not know their row, so the trace adds key and
        // value to a failure.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        c.check(SyncTask::from_dict(data));
    }
}

// These values make from_dict throw, where a broken validation rule would only disable the task.
// Enum words must match exactly, including case. Interval text must be a whole number: "1.5" fails
// although the number 12.9 is accepted.
TEST_F(TaskReading, UnreadableValuesFail) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"direction", "ONE_WAY"},
        {"trigger", "sometimes"},
        {"item_type", 1},
        {"delete_mode", nullptr},
        {"interval_minutes", "1.5"},
        {"interval_minutes", "1_000"},
        {"interval_minutes", nullptr},
        {"interval_minutes", Json::array()},
        {"selected_paths", nullptr},
        {"ignored_paths", 3},
    };
    for (const auto& [key, value] : cases) {
        Json data = base();
        data[key] = value;
        EXPECT_ANY_THROW(SyncTask::from_dict(data)) << key << " = " << value.dump();
    }
}

TEST_F(TaskReading, DefaultsAndRoundTrip) {
    SyncTask t = SyncTask::from_dict(Json::object());
    EXPECT_EQ("Unbenannte Aufgabe", t.name);
    EXPECT_EQ(SyncItemType::FOLDER, t.item_type);
    EXPECT_FALSE(t.enabled);  // no paths: invalid, kept disabled

    Json data = base();
    data["direction"] = "bidirectional";
    data["trigger"] = "interval";
    data["delete_mode"] = "mirror";
    data["conflict_mode"] = "conflict_copy";
    data["interval_minutes"] = 15;
    data["ignored_paths"] = Json::array({"b", "a"});
    SyncTask read = SyncTask::from_dict(data);
    EXPECT_TRUE(read.enabled);
    // Compares two loaded tasks and not the raw data, because the first reading already sorted the
    // ignored paths. base() has no id, so the one given on first reading has to survive through
    // to_dict.
    EXPECT_EQ(read, SyncTask::from_dict(read.to_dict()));
}

// base() names no item type, so it reads as a folder task. Its source turning into a file must not
// make loading fail; the task is kept, disabled.
TEST_F(TaskReading, SourceBecameFileLoadsDisabled) {
    dir.write("s", "now a file");
    EXPECT_FALSE(SyncTask::from_dict(base()).enabled);
}

TEST(SettingsModel, ClampAndRepair) {
    // Out-of-range sizes move to the nearest limit: 30 becomes 18 and 50 becomes 80. An unknown
    // weight ("Bold" with a capital) and a blank family fall back to defaults. The queue keeps its
    // order, loses blank entries and turns 7 into "7".
    AppSettings s = AppSettings::from_dict(Json{{"font_size", 30},
                                                {"ui_scale", 50},
                                                {"font_weight", "Bold"},
                                                {"font_family", "  "},
                                                {"pending_queue", Json::array({"a", " ", "", 7})},
                                                {"paused", "x"},
                                                {"autostart", 0},
                                                {"last_update_check", false}});
    EXPECT_EQ(18, s.font_size);
    EXPECT_EQ(80, s.ui_scale);
    EXPECT_EQ("regular", s.font_weight);
    EXPECT_EQ("Segoe UI Variable", s.font_family);
    EXPECT_EQ((std::vector<std::string>{"a", "7"}), s.pending_queue);
    EXPECT_TRUE(s.paused);
    EXPECT_FALSE(s.autostart);
    EXPECT_FALSE(s.last_update_check.has_value());

    // Values far beyond what an int holds are still clamped on the side of their sign, down to 8
    // here and up to 150 below.
    EXPECT_EQ(8, AppSettings::from_dict(Json{{"font_size", "-99999999999999999999"}}).font_size);
    EXPECT_EQ(150, AppSettings::from_dict(Json{{"ui_scale", 1e300}}).ui_scale);
    // Text that is no number at all is not repaired; reading fails.
    EXPECT_ANY_THROW(AppSettings::from_dict(Json{{"font_size", "zehn"}}));
}

TEST(ConfigModel, ToDictHasEveryKey) {
    Json data = AppConfig().to_dict();
    // Comparing the dumped text pins key order, defaults and null handling in one go, so a new
    // setting has to be added here as well.
    EXPECT_EQ(R"({"schema_version":1,"tasks":[],"settings":{"autostart":false,"font_family":"Segoe UI Variable",)"
              R"("font_size":10,"font_weight":"regular","ui_scale":100,"paused":false,"pending_queue":[],)"
              R"("check_updates_on_start":true,"last_update_check":null}})",
              data.dump());
}

TEST(ConfigModel, ReadingDropsUnreadableTasksOnly) {
    TempDir dir;
    Json good{{"name", "gut"}, {"source", dir / "a"}, {"target", dir / "b"}};
    Json bad = good;
    bad["direction"] = "BIDIRECTIONAL";
    // Starts at a value no count can have, which shows that from_dict really writes the result.
    int dropped = -1;
    // Of four entries, the one with the wrongly cased direction and the bare 5 are dropped; both
    // copies of the good one stay.
    AppConfig config = AppConfig::from_dict(Json{{"tasks", Json::array({good, bad, 5, good})}}, &dropped);
    EXPECT_EQ(2u, config.tasks.size());
    EXPECT_EQ(2, dropped);

    // Tolerance ends at single tasks. If "tasks" is not a list or "settings" not an object, the
    // whole reading fails, while absent keys simply give defaults.
    EXPECT_ANY_THROW(AppConfig::from_dict(Json{{"tasks", 5}}));
    EXPECT_ANY_THROW(AppConfig::from_dict(Json{{"settings", Json::array()}}));
    EXPECT_TRUE(AppConfig::from_dict(Json::object()).tasks.empty());
}

}  // namespace
}  // namespace kestrune
