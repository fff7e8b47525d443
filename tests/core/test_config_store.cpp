// The configuration file on real temporary folders: layout, atomic saves, and damaged input. The
// case that needs POSIX calls is in test_config_store_posix.cpp.

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/native.h"
#include "support/clock.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Each call of store() builds a new ConfigStore on the same path, so a test that saves and then
// loads sends the data through the file and not through state kept in one object. The fixed clock
// lets the tests spell out backup names such as config.bak-20260304-050607.json.
class ConfigStoreTest : public ::testing::Test {
protected:
    ConfigStore store() const { return ConfigStore(dir / "data/config.json", test::fixed_local_time); }

    // Needs the data folder to exist, since directory_iterator throws otherwise. The iterator
    // promises no order, so the names are sorted before they are compared.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "data")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // An empty result means that load() succeeded. Tests that look for a message start at position
    // 0 fail on it, because find() then gives npos. An exception that is not a ConfigError passes
    // through and fails the test.
    std::string load_error() {
        try {
            store().load();
        } catch (const ConfigError& error) {
            return error.what();
        }
        return "";
    }

    TempDir dir;
};

TEST_F(ConfigStoreTest, FirstStartThenSaveCreatesFolderAndFile) {
    EXPECT_EQ(AppConfig(), store().load());
    // Loading a missing file gives the defaults and leaves the disk alone; only save() creates the
    // folder.
    EXPECT_FALSE(dir.exists("data"));

    AppConfig config;
    SyncTask task;
    task.name = "Fotos für Jürgen";
    task.source = dir / "a";
    task.target = dir / "b";
    task.validate();
    config.tasks.push_back(task);
    config.settings.pending_queue = {task.id};
    store().save(config);

    // A temporary file left beside the result would show up here as a second name.
    EXPECT_EQ(std::vector<std::string>{"config.json"}, files());
    const std::string text = dir.read("data/config.json");
    EXPECT_NE(std::string::npos, text.find(test::with_line_ends("\"name\": \"Fotos für Jürgen\",\n")));
    // Position 0 means the file starts with this text, which pins the key order and the
    // indentation by two spaces.
    EXPECT_EQ(0u,
              text.find(test::with_line_ends("{\n  \"schema_version\": 1,\n  \"tasks\": [\n    {\n      \"name\"")));
    // The file ends at the closing brace, with no line end after it.
    EXPECT_EQ('}', text.back());
    EXPECT_EQ(config, store().load());
}

TEST_F(ConfigStoreTest, FailedSaveReportsAndRemovesTemporary) {
    // A folder in the way of the replace makes the last step fail.
    fs::create_directories(dir / "data/config.json/inner");
    AppConfig changed;
    changed.settings.paused = true;
    try {
        store().save(changed);
        FAIL() << "save succeeded";
    } catch (const ConfigError& error) {
        EXPECT_EQ(
            0u,
            std::string(error.what()).find("Konfiguration konnte nicht gespeichert werden: " + test::error_prefix()));
    }
    EXPECT_FALSE(dir.exists("data/config.json.tmp"));
}

TEST_F(ConfigStoreTest, SyntacticDamageMovesFileAside) {
    struct Case {
        std::string content;
        std::string detail_part;
    };
    // The content need not be broken JSON: an array or a bare string parses, but its root is no
    // object. In the UTF-8 case, C3 opens a two-byte sequence and 28 is no continuation byte. The
    // last two nested cases are balanced, so only their depth can be refused.
    const std::vector<Case> cases = {
        {"", "syntax error"},
        {"[1, 2]", "Das JSON-Wurzelelement ist kein Objekt."},
        {"\xEF\xBB\xBF{}", "Byte-Order-Markierung"},
        {"{\"tasks\": [", "syntax error"},
        {"{\"name\": \"\xC3\x28\"}", "UTF-8"},
        // Nesting deeper than 64 levels is refused while reading, wherever it stands.
        {std::string(100000, '['), "Die Daten sind tiefer als 64 Ebenen verschachtelt."},
        {"{\"tasks\": [{\"name\": " + std::string(50000, '[') + std::string(50000, ']') + "}]}",
         "Die Daten sind tiefer als 64 Ebenen verschachtelt."},
        {R"({"settings": {"pending_queue": [)" + std::string(5000, '[') + std::string(5000, ']') + "]}}",
         "Die Daten sind tiefer als 64 Ebenen verschachtelt."},
        {"\"text\"", "Das JSON-Wurzelelement ist kein Objekt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        // The clock stands still, so a recovery file left by the previous case would push this one
        // to a numbered name.
        fs::remove_all(dir / "data");
        dir.write("data/config.json", c.content);
        const std::string message = load_error();
        const std::string recovery = dir / "data/config.defekt-20260304-050607.json";
        EXPECT_EQ(0u, message.find("Die Konfiguration war syntaktisch beschädigt (")) << message;
        EXPECT_NE(std::string::npos, message.find(c.detail_part)) << message;
        EXPECT_TRUE(message.ends_with("). Sicherung: " + recovery)) << message;
        // With config.json gone from the list, the damaged file was moved and not copied.
        EXPECT_EQ(std::vector<std::string>{"config.defekt-20260304-050607.json"}, files());
        EXPECT_EQ(c.content, dir.read("data/config.defekt-20260304-050607.json"));
    }
}

// All three damaged files fall into the same second. The first gets the plain name and the next
// two get -2 and -3, so none replaces an earlier one.
TEST_F(ConfigStoreTest, RecoveryNamesAreNeverReused) {
    for (int i = 0; i < 3; ++i) {
        dir.write("data/config.json", "broken " + std::to_string(i));
        load_error();
    }
    // The plain name sorts last because '-' comes before '.' in the byte order files() uses.
    EXPECT_EQ((std::vector<std::string>{"config.defekt-20260304-050607-2.json", "config.defekt-20260304-050607-3.json",
                                        "config.defekt-20260304-050607.json"}),
              files());
    EXPECT_EQ("broken 0", dir.read("data/config.defekt-20260304-050607.json"));
    EXPECT_EQ("broken 2", dir.read("data/config.defekt-20260304-050607-3.json"));
}

// These files are valid JSON with a wrong type in one place. Unlike syntactic damage, that leaves
// config.json where it is and puts a copy beside it.
TEST_F(ConfigStoreTest, UnusableContentIsCopiedAndLeftInPlace) {
    const std::vector<std::string> contents = {
        R"({"settings": []})", R"({"settings": {"font_size": "zehn"}})", R"({"tasks": 5})",
        R"({"tasks": null})",  R"({"settings": {"pending_queue": 7}})",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        fs::remove_all(dir / "data");
        dir.write("data/config.json", content);
        // Two days back, so that a copy stamped with the current time could not pass the
        // comparison of the two times below.
        fs::last_write_time(dir / "data/config.json", fs::file_time_type::clock::now() - std::chrono::hours(48));
        const std::string message = load_error();
        const std::string backup = dir / "data/config.bak-20260304-050607.json";
        EXPECT_EQ(0u, message.find("Die Konfigurationsdaten konnten nicht verarbeitet werden (")) << message;
        EXPECT_TRUE(message.ends_with("). Sicherungskopie: " + backup)) << message;
        EXPECT_EQ(content, dir.read("data/config.json"));
        EXPECT_EQ(content, dir.read("data/config.bak-20260304-050607.json"));
        EXPECT_EQ(fs::last_write_time(dir / "data/config.json"), fs::last_write_time(backup));
    }
    // The next save writes the defaults over the unusable file; the copy stays.
    store().save(AppConfig());
    EXPECT_EQ(AppConfig(), store().load());
    EXPECT_TRUE(dir.exists("data/config.bak-20260304-050607.json"));
}

// A lookup that walks all earlier keys for each new one would need about 150000 * 150000 / 2, or
// some 11 billion, steps here and miss the limit of five seconds.
TEST_F(ConfigStoreTest, ManyKeysLoadInTimeLinearInTheFile) {
    // About 2.4 MB of unknown keys in the settings object, and a queue kept as an object: its keys
    // are the queue, in the order the file gives them.
    std::string keys;
    for (int i = 0; i < 150000; ++i) {
        keys += "\"k" + std::to_string(i) + "\": 0, ";
    }
    dir.write("data/config.json", R"({"settings": {)" + keys + R"("pending_queue": {"b": 1, "a": 2, "c": 3}}})");
    // Taken after the file is written, so only load() is measured.
    const auto start = std::chrono::steady_clock::now();
    const AppConfig config = store().load();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Sorted keys would give a, b, c; the expected b, a, c shows that the order of the file
    // survives.
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), config.settings.pending_queue);
}

TEST_F(ConfigStoreTest, DroppedTaskKeepsABackupWithoutMessage) {
    dir.write("data/config.json", R"({"tasks": [{"name": "a", "trigger": "sometimes"}], "settings": {}})");
    // Calls load() directly and not load_error(), so a ConfigError would fail the test: a task
    // that cannot be used is dropped while the rest still loads.
    AppConfig config = store().load();
    EXPECT_TRUE(config.tasks.empty());
    EXPECT_EQ((std::vector<std::string>{"config.bak-20260304-050607.json", "config.json"}), files());
}

TEST_F(ConfigStoreTest, UnreadableFileIsReportedAfterRetries) {
    fs::create_directories(dir / "data/config.json");
    const auto start = std::chrono::steady_clock::now();
    const std::string message = load_error();
    // A lower bound on the time taken: load() has to wait between its attempts and may not give up
    // on the first failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // A folder cannot be read as a file: EISDIR, on Windows access denied.
    const std::string code = platform::native_path_style() == PathStyle::WINDOWS ? "[WinError 5] " : "[Errno 21] ";
    EXPECT_EQ(0u, message.find("Konfigurationsdatei 'config.json' konnte nicht gelesen werden: " + code)) << message;
    // Content that could not be read is neither moved nor copied, so no backup appears.
    EXPECT_EQ(std::vector<std::string>{"config.json"}, files());
}

}  // namespace
}  // namespace kestrune
