// Task transfer files: the layout byte for byte, round trips, and strict reading of bad files.

#include "core/task_transfer.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using test::TempDir;

// The text of a JSON string without its quotes, as it stands inside a file.
std::string json_escaped(const std::string& text) {
    // dump() wraps the text in quotes and escapes backslashes, quotes and control characters;
    // taking one character off each end leaves the inside. The path C:\a comes out as C:\\a, ready
    // to go between quotes that a fixture already has.
    const std::string quoted = Json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// The search goes on behind the text just put in, so a replacement may contain what is searched
// for. Turning "\n" into "\r\n" makes "a\r\nb" of "a\nb" and ends there; searching from pos again
// would meet the same "\n" without end. `from` must not be empty, because an empty text is found
// at every position.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Expects bare "\n" line ends. Text that already has "\r\n" would come out with "\r\r\n" on
// Windows.
std::string platform_lines(const std::string& text) {
    return platform::native_path_style() == PathStyle::WINDOWS ? replaced(text, "\n", "\r\n") : text;
}

// Returns the message so that a test can compare it as a plain string. TaskTransferError is the
// one type caught: any other exception leaves the function and fails the test, which also holds
// readers and writers to that type.
template <typename F>
std::string transfer_error(F&& read) {
    try {
        read();
    } catch (const TaskTransferError& error) {
        return error.what();
    }
    // Stands in for the message when the call succeeds. It equals no expected message and starts
    // with no expected prefix, so a bad file that gets through fails the comparison and is named
    // in the output.
    return "(nothing thrown)";
}

// googletest builds a new fixture object for each test, so tests do not share a TempDir. The
// comparisons with listing() need that: they expect the folder to hold just what the test itself
// put there.
class TaskTransfer : public ::testing::Test {
protected:
    // Everything in the temporary folder, as relative paths with "/".
    std::set<std::string> listing() const {
        // Folders are entries too, not only files, and the set makes the result independent of the
        // order of iteration. Export tests compare the whole set, so a temporary file left behind
        // shows up as an extra name.
        std::set<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            entries.insert(std::filesystem::relative(entry.path(), dir.path()).generic_string());
        }
        return entries;
    }

    // The temporary folder as validation writes it, so validated paths compare equal.
    std::string base() const { return _safe_resolve(dir.path()); }
    // Nested paths are passed through native() first, as in at(native("Obst/Äpfel.txt")), so that
    // their inner separators are the platform's, like {SEP} in the fixtures.
    std::string at(std::string_view relative) const { return join_path(base(), relative); }
    std::string native(std::string_view relative) const { return _normalize_relative_path(relative); }

    // A task object as a file holds it; valid unless a case changes it.
    Json task_object(const std::string& id = "11111111-2222-4333-8444-555555555555") const {
        SyncTask task;
        // The bad-file cases search the dumped text for this name, and one of them for the default
        // interval of 30. If either changed here, edited_text() and first_key() would find nothing
        // to replace, and the file meant to be bad would stay valid.
        task.name = "Dokumente";
        // Neither folder is created on disk. Tests that import this object successfully therefore
        // also show that a folder task can be read while its source and target do not exist.
        task.source = at("Quelle");
        task.target = at("Ziel");
        task.id = id;
        // to_dict() writes the complete object, so a case states just the key it removes or
        // changes and is rejected for that alone.
        return task.to_dict();
    }

    TempDir dir;
};

// ---- layout and round trips ----

// Three tasks: every field away from its default with umlauts and backslashes, one with empty
// lists and no last run, and a file task.
constexpr const char* ALL_TASKS_FILE = R"({
  "format": "kestrune.tasks",
  "format_version": 1,
  "tasks": [
    {
      "name": "Fotos „Müller“ – C:\\Bilder\\Ärger",
      "source": "{BASE}{SEP}Quelle Ö",
      "target": "{BASE}{SEP}Ziel ß",
      "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "direction": "bidirectional",
      "trigger": "realtime",
      "delete_mode": "mirror",
      "conflict_mode": "conflict_copy",
      "interval_minutes": 45,
      "selected_paths": [
        "Bilder",
        "Dokumente{SEP}Übersicht"
      ],
      "ignored_paths": [
        "Temp"
      ],
      "enabled": false,
      "last_run": "2024-03-01T12:34:56",
      "item_type": "folder"
    },
    {
      "name": "Leer",
      "source": "{BASE}{SEP}a",
      "target": "{BASE}{SEP}b",
      "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
      "direction": "one_way",
      "trigger": "manual",
      "delete_mode": "keep",
      "conflict_mode": "newer_wins",
      "interval_minutes": 30,
      "selected_paths": [],
      "ignored_paths": [],
      "enabled": true,
      "last_run": null,
      "item_type": "folder"
    },
    {
      "name": "Eine Datei",
      "source": "{BASE}{SEP}Obst{SEP}Äpfel.txt",
      "target": "{BASE}{SEP}Ablage",
      "id": "a3bb189e-8bf9-3888-9912-ace4e6543002",
      "direction": "one_way",
      "trigger": "interval",
      "delete_mode": "keep",
      "conflict_mode": "newer_wins",
      "interval_minutes": 10080,
      "selected_paths": [
        "Äpfel.txt"
      ],
      "ignored_paths": [],
      "enabled": true,
      "last_run": "2025-12-31T23:59:59",
      "item_type": "file"
    }
  ]
}
)";

// The first task of the list alone.
constexpr const char* SINGLE_TASK_FILE = R"({
  "format": "kestrune.task",
  "format_version": 1,
  "task": {
    "name": "Fotos „Müller“ – C:\\Bilder\\Ärger",
    "source": "{BASE}{SEP}Quelle Ö",
    "target": "{BASE}{SEP}Ziel ß",
    "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "direction": "bidirectional",
    "trigger": "realtime",
    "delete_mode": "mirror",
    "conflict_mode": "conflict_copy",
    "interval_minutes": 45,
    "selected_paths": [
      "Bilder",
      "Dokumente{SEP}Übersicht"
    ],
    "ignored_paths": [
      "Temp"
    ],
    "enabled": false,
    "last_run": "2024-03-01T12:34:56",
    "item_type": "folder"
  }
}
)";

// Compares files byte for byte. The fixtures above and tasks() describe the same tasks twice, once
// as text and once as objects; a change to a field, its default or the key order has to be made on
// both sides.
class TaskTransferFile : public TaskTransfer {
protected:
    // A fixture with the folder and the separator filled in, and the platform's line ends.
    std::string expected(const char* fixture) const {
        // The separator lands inside JSON strings, where one backslash is written as two. The C++
        // literal "\\\\" is those two characters, while "/" needs no escaping.
        const std::string separator = platform::native_path_style() == PathStyle::WINDOWS ? "\\\\" : "/";
        // The folder is escaped for the same reason as the separator. Line ends are converted
        // last, on the finished text, so that no later replacement has to deal with "\r\n".
        return platform_lines(replaced(replaced(fixture, "{BASE}", json_escaped(base())), "{SEP}", separator));
    }

    // The order matters: ALL_TASKS_FILE lists the tasks in this order, and the single-task test
    // takes element 0 to match SINGLE_TASK_FILE.
    std::vector<SyncTask> tasks() const {
        SyncTask full;
        full.name = "Fotos „Müller“ – C:\\Bilder\\Ärger";
        full.source = at("Quelle Ö");
        full.target = at("Ziel ß");
        full.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        full.direction = SyncDirection::BIDIRECTIONAL;
        full.trigger = TriggerMode::REALTIME;
        full.delete_mode = DeleteMode::MIRROR;
        full.conflict_mode = ConflictMode::CONFLICT_COPY;
        full.interval_minutes = 45;
        full.selected_paths = {"Bilder", native("Dokumente/Übersicht")};
        full.ignored_paths = {"Temp"};
        full.enabled = false;
        full.last_run = "2024-03-01T12:34:56";

        // Everything not set here stays at the default of SyncTask. The second task of
        // ALL_TASKS_FILE thereby pins those defaults down, among them one_way, manual, keep and an
        // interval of 30.
        SyncTask empty;
        empty.name = "Leer";
        empty.source = at("a");
        empty.target = at("b");
        empty.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

        SyncTask file;
        file.name = "Eine Datei";
        file.source = at(native("Obst/Äpfel.txt"));
        file.target = at("Ablage");
        file.id = "a3bb189e-8bf9-3888-9912-ace4e6543002";
        file.trigger = TriggerMode::INTERVAL;
        // 7 days of 24 * 60 minutes make 10080, the largest interval the validation accepts; the
        // table of bad files covers values outside the range.
        file.interval_minutes = 10080;
        // A file task selects the name of its own source file, here the last part of
        // "Obst/Äpfel.txt".
        file.selected_paths = {"Äpfel.txt"};
        file.last_run = "2025-12-31T23:59:59";
        file.item_type = SyncItemType::FILE;
        return {full, empty, file};
    }
};

TEST_F(TaskTransferFile, AllTasksWrittenInTheLayoutAndReadBackUnchanged) {
    const std::string file = dir / "Aufgaben.json";
    export_tasks(file, tasks());
    EXPECT_EQ(expected(ALL_TASKS_FILE), dir.read("Aufgaben.json"));

    // Reading a list keeps ids and last runs, unlike import_task(), which replaces the one and
    // clears the other. Writing what was read must then give the same bytes again.
    EXPECT_EQ(tasks(), import_tasks(file));
    export_tasks(dir / "again.json", import_tasks(file));
    EXPECT_EQ(dir.read("Aufgaben.json"), dir.read("again.json"));
}

TEST_F(TaskTransferFile, ReadersTakeEitherLineEnd) {
    // On Windows the fixture arrives with "\r\n", elsewhere with "\n". Going back to "\n" first
    // gives the same starting point everywhere, so both forms are read on each platform and no
    // "\r" is doubled.
    const std::string lf = replaced(expected(ALL_TASKS_FILE), "\r\n", "\n");
    for (const std::string& text : {lf, replaced(lf, "\n", "\r\n")}) {
        EXPECT_EQ(tasks(), import_tasks(dir.write("lines.json", text)));
    }
}

TEST_F(TaskTransferFile, SingleTaskFileAndAFreshIdentityOnEveryImport) {
    const SyncTask original = tasks()[0];
    const std::string file = dir / "Fotos.json";
    export_task(file, original);
    EXPECT_EQ(expected(SINGLE_TASK_FILE), dir.read("Fotos.json"));

    const SyncTask first = import_task(file);
    const SyncTask second = import_task(file);
    // Two imports of one file must differ from each other as well as from the original; an id
    // derived from the file's content would pass the first check and fail the second.
    EXPECT_NE(original.id, first.id);
    EXPECT_NE(first.id, second.id);
    // The textual form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(36u, first.id.size());
    EXPECT_EQ(std::nullopt, first.last_run);
    // From here on the name hides the fixture's expected() function, so the comparison with the
    // file text has to come before it. Apart from the new id and the cleared last run, the import
    // must change nothing.
    SyncTask expected = original;
    expected.id = first.id;
    expected.last_run.reset();
    EXPECT_EQ(expected, first);

    // The runner's reading keeps what the file says.
    EXPECT_EQ(original, read_task_file(file));
}

TEST_F(TaskTransfer, NoTasksIsAnEmptyArray) {
    export_tasks(dir / "leer.json", {});
    // The empty array stays on one line as "[]", and the file ends with a line break like the
    // other layouts.
    EXPECT_EQ(platform_lines("{\n  \"format\": \"kestrune.tasks\",\n  \"format_version\": 1,\n  \"tasks\": []\n}\n"),
              dir.read("leer.json"));
    EXPECT_TRUE(import_tasks(dir / "leer.json").empty());
}

TEST_F(TaskTransfer, LenientDetailsOfATaskObject) {
    // The blanks are part of the id and must survive. An id is refused when it is empty or
    // consists of blanks alone, as the table of bad files shows, but it is not trimmed.
    Json task = task_object("  blanks around  ");
    // item_type is the one key of a task object that may be missing; the task is then read as a
    // folder task.
    task.erase("item_type");
    task["unknown"] = "ignored";
    task["interval_minutes"] = 7;
    // Three spellings that end as two paths. "x//y/" loses its doubled and trailing separators and
    // equals "x/y", so one of them is dropped; "\x" loses its leading backslash on POSIX as well.
    // The result starts with "x" although that was given last.
    task["ignored_paths"] = {"x//y/", "x/y", "\\x"};
    const Json file{{"format", "kestrune.tasks"}, {"comment", {1, 2}}, {"format_version", 1}, {"tasks", {task}}};
    const std::vector<SyncTask> read = import_tasks(dir.write("t.json", file.dump()));
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ("  blanks around  ", read[0].id);
    EXPECT_EQ(SyncItemType::FOLDER, read[0].item_type);
    EXPECT_EQ(7, read[0].interval_minutes);
    EXPECT_EQ((std::vector<std::string>{"x", native("x/y")}), read[0].ignored_paths);
    EXPECT_EQ(at("Quelle"), read[0].source);
}

TEST_F(TaskTransfer, ExportReplacesAnExistingFile) {
    dir.write("ziel.json", "alter Inhalt");
    export_tasks(dir / "ziel.json", {});
    EXPECT_TRUE(import_tasks(dir / "ziel.json").empty());
    // Besides the new content, the folder must hold the one name: no temporary file and no copy of
    // the old one.
    EXPECT_EQ(std::set<std::string>{"ziel.json"}, listing());
}

TEST_F(TaskTransfer, ExportKeepsTheRightsOfTheFileItReplaces) {
    if (platform::native_path_style() == PathStyle::WINDOWS) {
        GTEST_SKIP() << "access modes are POSIX's";
    }
    namespace fs = std::filesystem;
    const std::string file = dir.write("privat.json", "alt");
    // Read and write for the owner alone, 0600. New files commonly get wider rights, so an export
    // that merely creates a file and renames it over this one would lose the restriction.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    export_tasks(file, {});
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(file).permissions());
    // A second, different mode, 0740, rules out that the export sets one fixed mode. It includes
    // an execute bit, which newly created files do not normally have.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read);
    export_tasks(file, {});
    EXPECT_EQ(fs::perms::owner_all | fs::perms::group_read, fs::status(file).permissions());
    EXPECT_EQ(std::set<std::string>{"privat.json"}, listing());
}

TEST_F(TaskTransfer, ExportNamesUpToTheSystemsLimitForOneName) {
    // The temporary name copies the file name; it is shortened where the whole would be too long.
    std::set<std::string> names;
    for (std::size_t length : {233, 234, 250, 255}) {
        // ".json" takes 5 characters, so the whole name has exactly `length`: 255 means 250 times
        // "a" plus the ending. The letters are ASCII, which makes characters and bytes the same
        // number.
        const std::string name = std::string(length - 5, 'a') + ".json";
        export_tasks(dir / name, {});
        EXPECT_TRUE(import_tasks(dir / name).empty()) << length;
        names.insert(name);
    }
    // The shortening may affect the temporary name only. Each file must appear under its full
    // name, with nothing beside it.
    EXPECT_EQ(names, listing());
}

TEST_F(TaskTransfer, FailedExportsLeaveNothingBehind) {
    // The text after the prefix comes from the system and differs between platforms. find() == 0
    // therefore asks that the message begins with the prefix; transfer_error()'s placeholder gives
    // npos and fails.
    const std::string prefix = "Die Exportdatei konnte nicht gespeichert werden: ";
    SyncTask task = SyncTask::from_dict(task_object());

    // No such folder.
    EXPECT_EQ(0u, transfer_error([&] { export_task(dir / "fehlt/x.json", task); }).find(prefix + "["));

    // A folder in the way: the replace fails after the temporary file was written.
    std::filesystem::create_directories(dir / "Ordner.json/inhalt");
    // The folder holds a subfolder, and the listing at the end shows that both are still there
    // after the failed replace.
    EXPECT_EQ(0u, transfer_error([&] { export_task(dir / "Ordner.json", task); }).find(prefix));

    // Text that is not UTF-8 cannot be written; the file there stays as it was.
    dir.write("bleibt.json", "alt");
    // The byte 0xFF occurs nowhere in valid UTF-8, so writing the name as JSON has to fail.
    task.name = "kaputt \xFF";
    EXPECT_EQ(0u, transfer_error([&] { export_task(dir / "bleibt.json", task); }).find(prefix));
    EXPECT_EQ("alt", dir.read("bleibt.json"));

    // One comparison for all three failures: the missing folder was not created, the folder in the
    // way is untouched, and no temporary file remains.
    EXPECT_EQ((std::set<std::string>{"Ordner.json", "Ordner.json/inhalt", "bleibt.json"}), listing());
}

// ---- bad files ----

using Produce = std::function<std::string(Json envelope)>;

// Ignores the valid envelope and gives the fixed content, for files that are no envelope at all.
Produce text(std::string content) {
    return [content](const Json&) { return content; };
}
// `data` is a copy, so the change does not reach the caller's object. It is written with an indent
// of 2, the spacing that the patterns of edited_text() are written for.
Produce envelope(std::function<void(Json&)> change) {
    return [change](Json data) {
        change(data);
        return data.dump(2);
    };
}
// Changes the one task, or the last of the list (the first one is valid and must not get through).
Produce task(std::function<void(Json&)> change) {
    // Which member exists tells the two kinds of file apart, so one case definition works for
    // both. For a list, back() is the second of the two tasks.
    return envelope([change](Json& data) { change(data.contains("task") ? data["task"] : data["tasks"].back()); });
}
// Overwrites the key, whatever type it had. Since `value` is Json, a case can pass a wrong type
// such as null, a number or an array.
Produce task_value(const char* key, Json value) {
    return task([key, value](Json& object) { object[key] = value; });
}
// Works on the text because some faults cannot be held in a Json object: a key given twice, 3e1 as
// a way of writing 30, or bytes that are not UTF-8. `from` must match the dumped text exactly,
// including the blank after the colon; otherwise the file remains valid and the case fails. All
// occurrences are replaced.
Produce edited_text(std::string from, std::string to) {
    return [from, to](const Json& data) { return replaced(data.dump(2), from, to); };
}
// Every task object gets an unknown first key holding `value` (JSON text).
Produce first_key(std::string value) {
    // The replacement ends with the very text that is searched for. That works because replaced()
    // goes on behind what it inserted, so each task object gets the key once.
    return edited_text("\"name\": \"Dokumente\"", "\"zusatz\": " + value + ", \"name\": \"Dokumente\"");
}
// Arrays inside arrays, `depth` of them.
std::string nested(int depth) {
    // nested(3) is "[[[]]]". Built as text, it can be far deeper than anything one would want to
    // hold as a Json value.
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// One row of the table. `all_tasks` selects both the envelope that `produce` receives and the
// reader that gets the file. `message` is the complete expected text, except where it is
// CANNOT_READ alone: then it is just the beginning.
struct BadFile {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores, as googletest requires.
    const char* label;
    bool all_tasks;
    Produce produce;
    std::string message;
};

const std::string CANNOT_READ = "Die Datei konnte nicht gelesen werden: ";
const std::string NOT_AN_OBJECT = "Die Datei enthält kein gültiges Kestrune-JSON-Objekt.";
const std::string WRONG_KIND = "Der Dateityp passt nicht zu dieser Importaktion.";
const std::string WRONG_VERSION = "Diese Version des Aufgabenformats wird nicht unterstützt.";
const std::string INVALID = "Eine Aufgabe enthält ungültige Einstellungen oder Pfade: ";
// Has to stand below CANNOT_READ: strings at namespace scope in one source file are initialized
// from top to bottom, and this one is built from the other.
const std::string TOO_DEEP = CANNOT_READ + "Die Daten sind tiefer als 64 Ebenen verschachtelt.";

class BadTransferFile : public TaskTransfer, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadTransferFile, IsRejectedWholeWithItsMessage) {
    const BadFile& bad = GetParam();
    // A real folder for the file task whose source must turn out to be a folder. The other cases
    // do not need it.
    std::filesystem::create_directories(dir / "Ordner/Unterordner");
    // Starts from a file that would be accepted. In the list the first task stays valid in the
    // cases that change a single task, so returning it instead of rejecting the whole file would
    // show.
    const Json valid = bad.all_tasks
                           ? Json{{"format", "kestrune.tasks"},
                                  {"format_version", 1},
                                  {"tasks", {task_object("erste"), task_object("zweite")}}}
                           : Json{{"format", "kestrune.task"}, {"format_version", 1}, {"task", task_object()}};
    std::string content = bad.produce(valid);
    // The table is built without a fixture, so its rows cannot know the temporary folder and write
    // {BASE} instead. The path is filled in here, after `produce`, and escaped because it goes
    // into JSON text.
    content = replaced(content, "{BASE}", json_escaped(base()));
    const std::string file = dir.write("bad.json", content);
    const std::string message =
        bad.all_tasks ? transfer_error([&] { import_tasks(file); }) : transfer_error([&] { import_task(file); });
    // The bare prefix marks errors whose details come from the parser and are not fixed here. More
    // than 10 further characters must follow, so an empty or token reason does not pass. Rows that
    // add their own text to CANNOT_READ are compared in full below.
    if (bad.message == CANNOT_READ) {
        EXPECT_EQ(0u, message.find(CANNOT_READ)) << message;
        EXPECT_GT(message.size(), CANNOT_READ.size() + 10) << message;
    } else {
        EXPECT_EQ(bad.message, message);
    }
    // The reader that keeps id and last run must be just as strict as the import and give the same
    // message.
    if (!bad.all_tasks) {
        EXPECT_EQ(message, transfer_error([&] { read_task_file(file); }));
    }
}

// Rows with a NUL give the length explicitly, because a plain literal would end at the NUL:
// "Doku\0mente" counts 10 characters, the NUL included. In the list cases task_value("id",
// "erste") alters the second task, which then shares its id with the first.
INSTANTIATE_TEST_SUITE_P(
    Table, BadTransferFile,
    ::testing::Values(
        BadFile{"empty", false, text(""), CANNOT_READ},
        BadFile{"not_json", false, text("format = kestrune.task"), CANNOT_READ},
        BadFile{"cut_off", true, [](const Json& data) { return data.dump(2).substr(0, 80); }, CANNOT_READ},
        BadFile{"byte_order_mark", false, [](const Json& data) { return "\xEF\xBB\xBF" + data.dump(2); },
                CANNOT_READ + "Die Datei beginnt mit einer Byte-Order-Markierung (BOM)."},
        BadFile{"not_utf8", false, edited_text("Dokumente", "Dokum\xE4nte"), CANNOT_READ},
        BadFile{"array", false, text("[{\"format\": \"kestrune.task\"}]"), NOT_AN_OBJECT},
        BadFile{"string", true, text("\"kestrune.tasks\""), NOT_AN_OBJECT},
        BadFile{"other_format", false, envelope([](Json& d) { d["format"] = "kestrune.config"; }), WRONG_KIND},
        BadFile{"no_format", true, envelope([](Json& d) { d.erase("format"); }), WRONG_KIND},
        BadFile{"list_file_to_single_import", false, envelope([](Json& d) { d["format"] = "kestrune.tasks"; }),
                WRONG_KIND},
        BadFile{"single_file_to_list_import", true, envelope([](Json& d) { d["format"] = "kestrune.task"; }),
                WRONG_KIND},
        BadFile{"format_in_capitals", false, envelope([](Json& d) { d["format"] = "Kestrune.Task"; }), WRONG_KIND},
        BadFile{"version_2", false, envelope([](Json& d) { d["format_version"] = 2; }), WRONG_VERSION},
        BadFile{"version_1_0", false, envelope([](Json& d) { d["format_version"] = 1.0; }), WRONG_VERSION},
        BadFile{"version_1e0", true, edited_text("\"format_version\": 1", "\"format_version\": 1e0"), WRONG_VERSION},
        BadFile{"version_true", false, envelope([](Json& d) { d["format_version"] = true; }), WRONG_VERSION},
        BadFile{"version_text", false, envelope([](Json& d) { d["format_version"] = "1"; }), WRONG_VERSION},
        BadFile{"no_version", true, envelope([](Json& d) { d.erase("format_version"); }), WRONG_VERSION},
        BadFile{"no_task", false, envelope([](Json& d) { d.erase("task"); }),
                "Eine Aufgabe in der Datei ist kein gültiges JSON-Objekt."},
        BadFile{"task_array", false, envelope([](Json& d) { d["task"] = Json::array(); }),
                "Eine Aufgabe in der Datei ist kein gültiges JSON-Objekt."},
        BadFile{"task_in_list_not_object", true, envelope([](Json& d) { d["tasks"].push_back("x"); }),
                "Eine Aufgabe in der Datei ist kein gültiges JSON-Objekt."},
        BadFile{"no_tasks", true, envelope([](Json& d) { d.erase("tasks"); }),
                "Die Aufgabenliste in der Datei ist ungültig."},
        BadFile{"tasks_object", true, envelope([](Json& d) { d["tasks"] = Json::object(); }),
                "Die Aufgabenliste in der Datei ist ungültig."},
        BadFile{"missing_key", false, task([](Json& object) { object.erase("enabled"); }),
                "In einer Aufgabe fehlen erforderliche Daten: enabled."},
        BadFile{"missing_keys_sorted", true, task([](Json& object) {
                    // Given out of order, while the message names them sorted. item_type is
                    // removed as well but must not be named, since it is optional.
                    for (const char* key : {"source", "name", "last_run", "id", "conflict_mode", "item_type"}) {
                        object.erase(key);
                    }
                }),
                "In einer Aufgabe fehlen erforderliche Daten: conflict_mode, id, last_run, name, source."},
        BadFile{"everything_missing", false, task([](Json& object) { object = Json::object(); }),
                "In einer Aufgabe fehlen erforderliche Daten: conflict_mode, delete_mode, direction, enabled, id, "
                "ignored_paths, interval_minutes, last_run, name, selected_paths, source, target, trigger."},
        BadFile{"id_number", false, task_value("id", 5), "Das Feld „id“ einer Aufgabe muss Text enthalten."},
        BadFile{"first_text_key_decides", true, task([](Json& object) {
                    // Three fields are wrong at once and "target" is reported. The fields are
                    // therefore checked in a fixed order of their own, not alphabetically, which
                    // would name conflict_mode first.
                    object["conflict_mode"] = nullptr;
                    object["target"] = 1;
                    object["trigger"] = false;
                }),
                "Das Feld „target“ einer Aufgabe muss Text enthalten."},
        BadFile{"name_null", false, task_value("name", nullptr), "Das Feld „name“ einer Aufgabe muss Text enthalten."},
        BadFile{"direction_array", false, task_value("direction", Json::array({"one_way"})),
                "Das Feld „direction“ einer Aufgabe muss Text enthalten."},
        BadFile{"item_type_null", false, task_value("item_type", nullptr), "Der Aufgabentyp ist ungültig."},
        BadFile{"id_blank", true, task_value("id", " \t "), "Eine Aufgabe hat keine gültige Kennung."},
        BadFile{"id_empty", false, task_value("id", ""), "Eine Aufgabe hat keine gültige Kennung."},
        BadFile{"interval_true", false, task_value("interval_minutes", true),
                "Das Intervall einer Aufgabe muss eine ganze Zahl sein."},
        BadFile{"interval_fraction", true, task_value("interval_minutes", 1.5),
                "Das Intervall einer Aufgabe muss eine ganze Zahl sein."},
        BadFile{"interval_30_0", false, task_value("interval_minutes", 30.0),
                "Das Intervall einer Aufgabe muss eine ganze Zahl sein."},
        BadFile{"interval_exponent", false, edited_text("\"interval_minutes\": 30", "\"interval_minutes\": 3e1"),
                "Das Intervall einer Aufgabe muss eine ganze Zahl sein."},
        BadFile{"interval_text", false, task_value("interval_minutes", "30"),
                "Das Intervall einer Aufgabe muss eine ganze Zahl sein."},
        BadFile{"enabled_yes", false, task_value("enabled", "yes"),
                "Der Aktivierungszustand einer Aufgabe ist ungültig."},
        BadFile{"enabled_one", true, task_value("enabled", 1), "Der Aktivierungszustand einer Aufgabe ist ungültig."},
        BadFile{"selected_text", false, task_value("selected_paths", "abc"),
                "Die Pfadliste „selected_paths“ einer Aufgabe ist ungültig."},
        BadFile{"ignored_number_inside", true, task_value("ignored_paths", Json::array({"a", 1})),
                "Die Pfadliste „ignored_paths“ einer Aufgabe ist ungültig."},
        BadFile{"selected_before_ignored", false, task([](Json& object) {
                    // Both lists are wrong, one through an element and one as a whole; the message
                    // must still name selected_paths.
                    object["selected_paths"] = Json::array({nullptr});
                    object["ignored_paths"] = nullptr;
                }),
                "Die Pfadliste „selected_paths“ einer Aufgabe ist ungültig."},
        BadFile{"last_run_number", false, task_value("last_run", 20240301),
                "Der letzte Lauf einer Aufgabe ist ungültig."},
        BadFile{"direction_in_capitals", false, task_value("direction", "ONE_WAY"),
                INVALID + "'direction' hat keinen gültigen Wert."},
        BadFile{"item_type_unknown", true, task_value("item_type", "ordner"),
                INVALID + "'item_type' hat keinen gültigen Wert."},
        BadFile{"interval_zero", false, task_value("interval_minutes", 0),
                INVALID + "Das Intervall muss zwischen 1 Minute und 7 Tagen liegen."},
        BadFile{"interval_huge", true, task_value("interval_minutes", 99999999999999),
                INVALID + "Das Intervall muss zwischen 1 Minute und 7 Tagen liegen."},
        BadFile{"name_blank", false, task_value("name", "  "), INVALID + "Bitte einen Namen für die Aufgabe eingeben."},
        BadFile{"target_inside_source", true, task_value("target", "{BASE}/Quelle/Ziel"),
                INVALID + "Quell- und Zielordner dürfen nicht ineinander liegen."},
        BadFile{"file_task_with_folder_source", false, task([](Json& object) {
                    // The path exists, created by the test body, so the task fails because its
                    // source is a folder and not because it is missing.
                    object["item_type"] = "file";
                    object["source"] = "{BASE}/Ordner/Unterordner";
                }),
                INVALID + "Die Quelle einer Dateiaufgabe muss eine Datei sein."},
        BadFile{"sub_path_upwards", false, task_value("selected_paths", Json::array({"gut", "a/../../b"})),
                INVALID + "Ungültige Unterauswahl: a/../../b"},
        BadFile{"ignored_path_upwards", true, task_value("ignored_paths", Json::array({".."})),
                INVALID + "Ungültige Unterauswahl: .."},
        BadFile{"duplicate_ids", true, task_value("id", "erste"), "Die Datei enthält doppelte Aufgabenkennungen."},
        // Envelope and task object take two of the 64 levels.
        BadFile{"nested_65_deep", false, first_key(nested(63)), TOO_DEEP},
        BadFile{"nested_100000_deep", true, first_key(nested(100000)), TOO_DEEP},
        BadFile{"name_twice", false, edited_text("\"name\": \"Dokumente\"", "\"name\": \"A\", \"name\": \"Dokumente\""),
                NOT_AN_OBJECT},
        BadFile{"task_twice", false, edited_text("\"task\": {", "\"task\": {}, \"task\": {"), NOT_AN_OBJECT},
        BadFile{"format_twice", true,
                edited_text("\"format\": \"kestrune.tasks\"", "\"format\": \"x\", \"format\": \"kestrune.tasks\""),
                NOT_AN_OBJECT},
        BadFile{"key_twice_in_an_ignored_member", false, first_key("{\"a\": 1, \"a\": 1}"), NOT_AN_OBJECT},
        BadFile{"nul_in_name", false, task_value("name", std::string("Doku\0mente", 10)),
                INVALID + "'name' enthält ein Nullzeichen."},
        BadFile{"nul_in_source", true, task_value("source", std::string("{BASE}/Quelle\0/x", 16)),
                INVALID + "'source' enthält ein Nullzeichen."},
        BadFile{"nul_in_target", false, task_value("target", std::string("{BASE}/Ziel\0", 12)),
                INVALID + "'target' enthält ein Nullzeichen."},
        BadFile{"nul_in_selected_path", true, task_value("selected_paths", Json::array({"a", std::string("b\0", 2)})),
                INVALID + "'selected_paths' enthält ein Nullzeichen."},
        BadFile{"nul_in_ignored_path", false, task_value("ignored_paths", Json::array({std::string("\0", 1)})),
                INVALID + "'ignored_paths' enthält ein Nullzeichen."},
        BadFile{"relative_source", false, task_value("source", "Quelle"),
                INVALID + "Der Quellpfad ist kein absoluter Pfad: Quelle"},
        BadFile{"dot_relative_target", true, task_value("target", "./Ziel"),
                INVALID + "Der Zielpfad ist kein absoluter Pfad: ./Ziel"},
        BadFile{"drive_relative_source", false, task_value("source", "C:Quelle"),
                INVALID + "Der Quellpfad ist kein absoluter Pfad: C:Quelle"},
        BadFile{"root_relative_target", true, task_value("target", "\\Ziel"),
                INVALID + "Der Zielpfad ist kein absoluter Pfad: \\Ziel"}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST_F(TaskTransfer, NestingUpToTheLimitAndUnknownKeysAreRead) {
    const Json file{{"format", "kestrune.task"}, {"format_version", 1}, {"task", task_object()}};
    // 62 arrays plus the envelope and the task object make exactly 64 levels, one fewer than the
    // case nested_65_deep. The producer is called directly here, with an envelope made by hand.
    const std::string text = first_key(nested(62))(file);
    EXPECT_EQ(at("Quelle"), import_task(dir.write("tief.json", text)).source);
}

TEST_F(TaskTransfer, ManyKeysAreReadInTimeLinearInTheFile) {
    // About 2.4 MB of unknown keys in one task object: looked up one by one in a list, they took
    // minutes.
    std::string keys;
    // The number in each key makes them all different; a repeated key would have the file refused
    // before the time could tell anything.
    for (int i = 0; i < 150000; ++i) {
        keys += "\"k" + std::to_string(i) + "\": 0, ";
    }
    const Json file{{"format", "kestrune.task"}, {"format_version", 1}, {"task", task_object()}};
    // first_key() writes its argument between "zusatz": and a comma. The leading 0 completes that
    // member, the generated keys follow, and "ende": 0 closes the row without a comma of its own,
    // so the text stays valid JSON.
    const std::string path = dir.write("viele.json", first_key("0, " + keys + "\"ende\": 0")(file));
    // Taken after the file is written, so that just the import is measured. The steady clock does
    // not jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("Dokumente", import_task(path).name);
    // Five seconds leave plenty of room for a slow machine and are still far below the minutes a
    // quadratic search takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(TaskTransfer, FilesAbove16MiBAreRefused) {
    // 16777216 bytes. The limit itself is still accepted; one byte more is not.
    constexpr std::size_t LIMIT = 16 * 1024 * 1024;
    const std::string valid =
        Json{{"format", "kestrune.tasks"}, {"format_version", 1}, {"tasks", Json::array()}}.dump();
    // Blanks after the closing brace are permitted in JSON, so padding changes the size and
    // nothing else. Both files hold the same valid, empty list, and the second can fail for its
    // length alone.
    const std::string at_limit = dir.write("grenze.json", valid + std::string(LIMIT - valid.size(), ' '));
    EXPECT_TRUE(import_tasks(at_limit).empty());
    const std::string above = dir.write("gross.json", valid + std::string(LIMIT + 1 - valid.size(), ' '));
    EXPECT_EQ(CANNOT_READ + "Die Datei ist größer als 16 MiB.", transfer_error([&] { import_tasks(above); }));
}

TEST_F(TaskTransfer, MissingFileCannotBeRead) {
    const std::string file = dir / "nicht-da.json";
    const bool windows = platform::native_path_style() == PathStyle::WINDOWS;
    // The system's wording and its error number differ between platforms, so the expected text is
    // built with OsError instead of being spelled out.
    EXPECT_EQ(CANNOT_READ + OsError(ENOENT, windows ? 2 : 0, file).what(), transfer_error([&] { import_tasks(file); }));
}

TEST_F(TaskTransfer, IdsDifferingOnlyInCaseAreNoDuplicates) {
    // The third id differs from the first by a trailing blank alone. It counts as an id of its own
    // too, so ids are compared exactly, neither folded in case nor trimmed.
    const Json file{{"format", "kestrune.tasks"},
                    {"format_version", 1},
                    {"tasks", {task_object("abc"), task_object("ABC"), task_object("abc ")}}};
    EXPECT_EQ(3u, import_tasks(dir.write("t.json", file.dump())).size());
}

}  // namespace
}  // namespace kestrune
