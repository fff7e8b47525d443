#include "core/state_store.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/config_store.h"
#include "core/errors.h"
#include "core/sync_engine.h"
#include "platform/fs.h"

namespace kestrune {
namespace {

using PlainJson = nlohmann::json;

// Builds the compact state straight from the parser's events, so a large file never exists as a
// document in memory. Structure that does not fit is dropped piece by piece: a task state that is
// not an object reads as empty, an entry that is not an object as absent, a side that is neither
// text nor null as absent.
class StateReader : public nlohmann::json_sax<PlainJson> {
public:
    explicit StateReader(std::vector<std::pair<std::string, TaskState>>& tasks) : _tasks(tasks) {}

    bool null() override { return value(Value::NUL, {}); }
    bool boolean(bool) override { return value(Value::OTHER, {}); }
    bool number_integer(number_integer_t) override { return value(Value::OTHER, {}); }
    bool number_unsigned(number_unsigned_t) override { return value(Value::OTHER, {}); }
    bool number_float(number_float_t, const string_t&) override { return value(Value::OTHER, {}); }
    bool string(string_t& text) override { return value(Value::TEXT, text); }
    bool binary(binary_t&) override { return value(Value::OTHER, {}); }

    bool start_object(std::size_t) override {
        ++_depth;
        if (_skip_from == 0) {
            if (_depth == 1) {
                _root_is_object = true;
            } else if (_depth == 2) {
                _tasks.emplace_back(std::move(_task_key), TaskState());
            } else if (_depth == 3) {
                _tasks.back().second.push_back(StateEntry{std::move(_entry_key), {}, {}});
            } else {
                _skip_from = _depth;  // deeper than a file entry: not ours
            }
        }
        return true;
    }

    bool end_object() override { return end(); }

    bool start_array(std::size_t) override {
        ++_depth;
        if (_skip_from == 0) {
            if (_depth == 2) {
                _tasks.emplace_back(std::move(_task_key), TaskState());  // a task state that is no object
            }
            _skip_from = _depth;
        }
        return true;
    }

    bool end_array() override { return end(); }

    bool key(string_t& text) override {
        if (_skip_from != 0) {
            return true;
        }
        if (_depth == 1) {
            _task_key = std::move(text);
        } else if (_depth == 2) {
            _entry_key = std::move(text);
        } else if (_depth == 3) {
            _side = text == "source" ? Side::SOURCE : text == "target" ? Side::TARGET : Side::NONE;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        _failed = true;
        return false;
    }

    bool usable() const { return !_failed && _root_is_object; }

private:
    enum class Value { NUL, TEXT, OTHER };
    enum class Side { NONE, SOURCE, TARGET };

    bool value(Value kind, std::string_view text) {
        if (_skip_from != 0) {
            return true;
        }
        if (_depth == 1) {
            _tasks.emplace_back(std::move(_task_key), TaskState());  // a task state that is no object
        } else if (_depth == 3 && _side != Side::NONE) {
            StoredSignature signature;
            if (kind == Value::TEXT) {
                signature = StoredSignature::parse(text);
            }
            StateEntry& entry = _tasks.back().second.back();
            (_side == Side::SOURCE ? entry.source : entry.target) = signature;
        }
        return true;
    }

    bool end() {
        if (_skip_from == _depth) {
            _skip_from = 0;
        }
        --_depth;
        return true;
    }

    std::vector<std::pair<std::string, TaskState>>& _tasks;
    int _depth = 0;
    int _skip_from = 0;
    bool _root_is_object = false;
    bool _failed = false;
    std::string _task_key;
    std::string _entry_key;
    Side _side = Side::NONE;
};

// Sorts a task's entries and keeps the last of duplicate paths, as a JSON reader would.
void tidy(TaskState& state) {
    std::stable_sort(state.begin(), state.end(),
                     [](const StateEntry& a, const StateEntry& b) { return a.relative < b.relative; });
    TaskState unique;
    unique.reserve(state.size());
    for (auto& entry : state) {
        if (!unique.empty() && unique.back().relative == entry.relative) {
            unique.back() = std::move(entry);
        } else {
            unique.push_back(std::move(entry));
        }
    }
    state = std::move(unique);
}

std::string json_quoted(std::string_view text) {
    return PlainJson(std::string(text)).dump(-1, ' ', false, PlainJson::error_handler_t::replace);
}

}  // namespace

StoredSignature StoredSignature::of(const FileRecord& record) {
    return StoredSignature{true, true, record.size, record.mtime_ns};
}

StoredSignature StoredSignature::parse(std::string_view text) {
    StoredSignature signature{true, false, 0, 0};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return signature;
    }
    const char* end = text.data() + text.size();
    auto size = std::from_chars(text.data(), text.data() + colon, signature.size);
    auto time = std::from_chars(text.data() + colon + 1, end, signature.mtime_ns);
    // Only the canonical spelling equals a file's signature.
    signature.comparable = size.ec == std::errc() && size.ptr == text.data() + colon && time.ec == std::errc() &&
                           time.ptr == end && signature.text() == text;
    return signature;
}

bool StoredSignature::matches(const FileRecord& record) const {
    return present && comparable && size == record.size && mtime_ns == record.mtime_ns;
}

std::string StoredSignature::text() const {
    return std::to_string(size) + ":" + std::to_string(mtime_ns);
}

const StateEntry* find_state_entry(const TaskState& state, std::string_view relative) {
    auto it = std::lower_bound(state.begin(), state.end(), relative,
                               [](const StateEntry& entry, std::string_view key) { return entry.relative < key; });
    return it != state.end() && it->relative == relative ? &*it : nullptr;
}

StateStore::StateStore(std::optional<std::string> path)
    : _path(path ? *path : join_path(default_data_directory(), "sync-state.json")) {
    std::string content;
    try {
        content = platform::read_file(_path);
    } catch (const OsError&) {
        return;  // missing or unreadable: start empty
    }
    StateReader reader(_tasks);
    PlainJson::sax_parse(content, &reader);
    if (!reader.usable()) {
        _tasks.clear();
        return;
    }
    // Duplicate task ids: the last one counts.
    std::vector<std::pair<std::string, TaskState>> unique;
    for (auto& [id, state] : _tasks) {
        tidy(state);
        auto it = std::find_if(unique.begin(), unique.end(), [&](const auto& task) { return task.first == id; });
        if (it != unique.end()) {
            it->second = std::move(state);
        } else {
            unique.emplace_back(std::move(id), std::move(state));
        }
    }
    _tasks = std::move(unique);
}

TaskState StateStore::get(const std::string& task_id) const {
    std::lock_guard lock(_mutex);
    for (const auto& [id, state] : _tasks) {
        if (id == task_id) {
            return state;
        }
    }
    return {};
}

void StateStore::set(const std::string& task_id, TaskState state) {
    TraceScope scope("StateStore.set");
    std::lock_guard lock(_mutex);
    auto it = std::find_if(_tasks.begin(), _tasks.end(), [&](const auto& task) { return task.first == task_id; });
    if (it != _tasks.end()) {
        it->second = std::move(state);
    } else {
        _tasks.emplace_back(task_id, std::move(state));
    }
    _write();
}

void StateStore::remove(const std::string& task_id) {
    std::lock_guard lock(_mutex);
    std::erase_if(_tasks, [&](const auto& task) { return task.first == task_id; });
    _write();
}

void StateStore::_write() const {
    const bool windows = platform::native_path_style() == PathStyle::WINDOWS;
    const char* nl = windows ? "\r\n" : "\n";
    std::string text = "{";
    bool first_task = true;
    for (const auto& [id, state] : _tasks) {
        text += first_task ? nl : std::string(",") + nl;
        first_task = false;
        text += "  " + json_quoted(id) + ": {";
        bool first_entry = true;
        for (const auto& entry : state) {
            text += first_entry ? nl : std::string(",") + nl;
            first_entry = false;
            text += "    " + json_quoted(entry.relative) + ": {" + nl;
            text += "      \"source\": " + (entry.source.present ? json_quoted(entry.source.text()) : "null") + "," + nl;
            text += "      \"target\": " + (entry.target.present ? json_quoted(entry.target.text()) : "null") + nl;
            text += "    }";
        }
        text += state.empty() ? "}" : std::string(nl) + "  }";
    }
    text += _tasks.empty() ? "}" : std::string(nl) + "}";

    platform::create_directories(path_parent(_path));
    const std::string temporary = _path + ".tmp";
    platform::write_file_synced(temporary, text);
    platform::replace_file(temporary, _path);
}

}  // namespace kestrune
