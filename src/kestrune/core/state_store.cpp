#include "core/state_store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/config_store.h"
#include "core/errors.h"
#include "core/json_reader.h"
#include "core/sync_engine_internal.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace kestrune {
namespace {

using PlainJson = nlohmann::json;

// Builds the compact state straight from the parser's events, so a large file never exists as a
// document in memory. Structure that does not fit is dropped piece by piece: a task state that is
// not an object reads as empty, an entry that is not an object as absent, a side that is neither
// text nor null as absent.
struct ReadTask {
    std::string id;
    TaskState state;
    std::optional<StateRoots> roots;
};

class StateReader : public nlohmann::json_sax<PlainJson> {
public:
    explicit StateReader(std::vector<ReadTask>& tasks) : _tasks(tasks) {}

    bool null() override { return value(Value::NUL, {}); }
    bool boolean(bool) override { return value(Value::OTHER, {}); }
    bool number_integer(number_integer_t) override { return value(Value::OTHER, {}); }
    bool number_unsigned(number_unsigned_t) override { return value(Value::OTHER, {}); }
    bool number_float(number_float_t, const string_t&) override { return value(Value::OTHER, {}); }
    bool string(string_t& text) override { return value(Value::TEXT, text); }
    bool binary(binary_t&) override { return value(Value::OTHER, {}); }

    bool start_object(std::size_t) override {
        if (++_depth > MAX_JSON_DEPTH) {
            return too_deep();
        }
        if (_skip_from == 0) {
            if (_depth == 1) {
                _root_is_object = true;
            } else if (_depth == 2) {
                _tasks.push_back({std::move(_task_key), {}, {}});
            } else if (_depth == 3 && _entry_key.empty()) {
                _tasks.back().roots = StateRoots();
                _in_roots = true;
            } else if (_depth == 3) {
                _tasks.back().state.push_back(StateEntry{std::move(_entry_key), {}, {}});
            } else {
                _skip_from = _depth;  // deeper than a file entry: not ours
            }
        }
        return true;
    }

    bool end_object() override { return end(); }

    bool start_array(std::size_t) override {
        if (++_depth > MAX_JSON_DEPTH) {
            return too_deep();
        }
        if (_skip_from == 0) {
            if (_depth == 2) {
                _tasks.push_back({std::move(_task_key), {}, {}});  // a task state that is no object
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
            _side = text == "source"            ? Side::SOURCE
                    : text == "target"          ? Side::TARGET
                    : text == "source_identity" ? Side::SOURCE_IDENTITY
                    : text == "target_identity" ? Side::TARGET_IDENTITY
                                                : Side::NONE;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        _failed = true;
        return false;
    }

    bool usable() const { return !_failed && _root_is_object; }

private:
    // Deeper than any JSON the program reads: the file counts as damaged, as a syntax error would.
    bool too_deep() {
        _failed = true;
        return false;
    }

    enum class Value { NUL, TEXT, OTHER };
    enum class Side { NONE, SOURCE, TARGET, SOURCE_IDENTITY, TARGET_IDENTITY };

    bool value(Value kind, std::string_view text) {
        if (_skip_from != 0) {
            return true;
        }
        if (_depth == 1) {
            _tasks.push_back({std::move(_task_key), {}, {}});  // a task state that is no object
        } else if (_depth == 3 && _in_roots && _side != Side::NONE) {
            StateRoots& roots = *_tasks.back().roots;
            std::string& field = _side == Side::SOURCE            ? roots.source
                                 : _side == Side::TARGET          ? roots.target
                                 : _side == Side::SOURCE_IDENTITY ? roots.source_identity
                                                                  : roots.target_identity;
            field = kind == Value::TEXT ? std::string(text) : std::string();
        } else if (_depth == 3 && (_side == Side::SOURCE || _side == Side::TARGET)) {
            StoredSignature signature;
            if (kind == Value::TEXT) {
                signature = StoredSignature::parse(text);
            }
            StateEntry& entry = _tasks.back().state.back();
            (_side == Side::SOURCE ? entry.source : entry.target) = signature;
        }
        return true;
    }

    bool end() {
        if (_skip_from == _depth) {
            _skip_from = 0;
        }
        if (_depth == 3) {
            _in_roots = false;
        }
        --_depth;
        return true;
    }

    std::vector<ReadTask>& _tasks;
    bool _in_roots = false;
    int _depth = 0;
    int _skip_from = 0;
    bool _root_is_object = false;
    bool _failed = false;
    std::string _task_key;
    std::string _entry_key;
    Side _side = Side::NONE;
};

// Sorts a task's entries and keeps the last of duplicate paths, as a JSON reader would. True when
// that changed anything.
bool tidy(TaskState& state) {
    auto by_path = [](const StateEntry& a, const StateEntry& b) { return a.relative < b.relative; };
    bool changed = false;
    if (!std::is_sorted(state.begin(), state.end(), by_path)) {
        std::stable_sort(state.begin(), state.end(), by_path);
        changed = true;
    }
    auto kept = state.begin();
    for (auto it = state.begin(); it != state.end(); ++it) {
        if (kept != state.begin() && std::prev(kept)->relative == it->relative) {
            *std::prev(kept) = std::move(*it);
            changed = true;
        } else {
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
    }
    state.erase(kept, state.end());
    return changed;
}

// Reads a file of the regular shape, as this store writes it: an object of task objects of entry
// objects, each holding "source" then "target", each a signature text in its canonical form or
// null. Anything else (another value, key or order, a duplicate task, a non-canonical signature)
// makes it give up, and the tolerant reader takes over. Much faster than a general parser for a
// file of a hundred thousand entries, and it allocates little beyond the table itself.
class RegularReader {
    static constexpr std::size_t LARGE_TASK_ENTRIES = 1024;

public:
    explicit RegularReader(std::string_view text) : _text(text) {}

    bool read(std::vector<ReadTask>& tasks) {
        if (!token('{')) {
            return false;
        }
        if (!token('}')) {
            do {
                std::string id;
                if (!string(id) || !colon() || !token('{')) {
                    return false;
                }
                TaskState state;
                std::optional<StateRoots> roots;
                if (!token('}')) {
                    do {
                        StateEntry entry;
                        if (!string(entry.relative) || !colon() || !token('{')) {
                            return false;
                        }
                        if (entry.relative.empty()) {
                            if (roots || !(roots = StateRoots(), root("source", roots->source)) || !comma() ||
                                !root("target", roots->target) || !identities(*roots) || !token('}')) {
                                return false;
                            }
                            continue;
                        }
                        if (!side("source", entry.source) || !comma() || !side("target", entry.target) || !token('}')) {
                            return false;
                        }
                        if (state.size() == LARGE_TASK_ENTRIES) {
                            // An entry in the written layout takes some 100 bytes besides its path:
                            // room for what can follow without growing by doubling. Only a task
                            // that shows itself large gets it; room for the rest of the file for
                            // each of many small tasks cost time quadratic in their number.
                            state.reserve(state.size() + (_text.size() - _pos) / 100);
                        }
                        state.push_back(std::move(entry));
                    } while (comma());
                    if (!token('}')) {
                        return false;
                    }
                }
                if (state.capacity() > state.size() + state.size() / 2) {
                    state.shrink_to_fit();  // tasks that follow took part of the room
                }
                if (!_ids.insert(id).second) {
                    return false;
                }
                tasks.push_back({std::move(id), std::move(state), std::move(roots)});
            } while (comma());
            if (!token('}')) {
                return false;
            }
        }
        return _pos == _text.size();
    }

private:
    void skip_space() {
        while (_pos < _text.size() &&
               (_text[_pos] == ' ' || _text[_pos] == '\n' || _text[_pos] == '\r' || _text[_pos] == '\t')) {
            ++_pos;
        }
    }

    bool token(char c) {
        skip_space();
        if (_pos < _text.size() && _text[_pos] == c) {
            ++_pos;
            return true;
        }
        return false;
    }
    bool comma() { return token(','); }
    bool colon() { return token(':'); }

    bool hex4(char32_t& value) {
        if (_text.size() - _pos < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = _text[_pos++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }

    // A JSON string, decoded; false on anything JSON does not allow (control characters, bad
    // escapes, lone surrogates, malformed UTF-8).
    bool string(std::string& out) {
        if (!token('"')) {
            return false;
        }
        out.clear();
        for (;;) {
            const std::size_t start = _pos;
            while (_pos < _text.size()) {
                const auto c = static_cast<unsigned char>(_text[_pos]);
                if (c == '"' || c == '\\' || c < 0x20) {
                    break;
                }
                if (c < 0x80) {
                    ++_pos;
                } else if (const std::size_t length = utf8_sequence_length(_text, _pos)) {
                    _pos += length;
                } else {
                    return false;
                }
            }
            out.append(_text, start, _pos - start);
            if (_pos >= _text.size()) {
                return false;
            }
            const char c = _text[_pos++];
            if (c == '"') {
                return true;
            }
            if (c != '\\' || _pos >= _text.size()) {
                return false;  // a control character
            }
            const char escape = _text[_pos++];
            constexpr std::string_view simple = "\"\\/bfnrt";
            constexpr std::string_view meaning = "\"\\/\b\f\n\r\t";
            if (const std::size_t at = simple.find(escape); at != std::string_view::npos) {
                out += meaning[at];
                continue;
            }
            char32_t cp = 0;
            if (escape != 'u' || !hex4(cp)) {
                return false;
            }
            if (cp >= 0xDC80 && cp <= 0xDCFF) {
                out += static_cast<char>(cp - 0xDC00);  // a byte of a name that is no UTF-8
                continue;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {  // a surrogate pair
                char32_t low = 0;
                if (_text.substr(_pos, 2) != "\\u") {
                    return false;
                }
                _pos += 2;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(cp, out);
        }
    }

    bool root(std::string_view key, std::string& out) { return string(_key) && _key == key && colon() && string(out); }

    // What follows the roots' paths: "source_identity" and "target_identity", each only when recorded.
    bool identities(StateRoots& roots) {
        if (!comma()) {
            return true;
        }
        if (!string(_key) || !colon()) {
            return false;
        }
        if (_key == "source_identity") {
            if (!string(roots.source_identity)) {
                return false;
            }
            if (!comma()) {
                return true;
            }
            if (!string(_key) || !colon()) {
                return false;
            }
        }
        return _key == "target_identity" && string(roots.target_identity);
    }

    bool side(std::string_view key, StoredSignature& out) {
        if (!string(_key) || _key != key || !colon()) {
            return false;
        }
        skip_space();
        if (_text.substr(_pos, 4) == "null") {
            _pos += 4;
            out = StoredSignature();
            return true;
        }
        if (!string(_key)) {
            return false;
        }
        out = StoredSignature::parse(_key);
        return out.comparable;
    }

    std::string_view _text;
    std::size_t _pos = 0;
    std::string _key;
    std::unordered_set<std::string> _ids;  // a list would make many tasks cost quadratic time
};

// A 64-bit hash of the file's bytes, fed piece by piece in blocks of 32 bytes, as four words of 8
// bytes in four lanes (a multiply and a rotation each, after FNV): tells whether the file still
// holds what was written, without keeping a copy. The lanes do not wait for each other, so a large
// file is hashed at about the speed it is read, as every write checks it. Not meant to withstand
// someone who forges collisions; they could write the file anyway.
class ContentHash {
    static constexpr std::size_t BLOCK = 32;

public:
    void add(std::string_view bytes) {
        std::size_t pos = 0;
        while (_filled != 0 && pos < bytes.size()) {  // complete a block begun by the last piece
            _pending[_filled++] = bytes[pos++];
            if (_filled == BLOCK) {
                step(_lanes, _pending);
                _filled = 0;
            }
        }
        for (; pos + BLOCK <= bytes.size(); pos += BLOCK) {
            step(_lanes, bytes.data() + pos);
        }
        for (; pos < bytes.size(); ++pos) {
            _pending[_filled++] = bytes[pos];
        }
    }

    std::uint64_t value() const {
        std::uint64_t lanes[4] = {_lanes[0], _lanes[1], _lanes[2], _lanes[3]};
        if (_filled != 0) {
            char last[BLOCK] = {};
            std::memcpy(last, _pending, _filled);
            step(lanes, last);
        }
        std::uint64_t value = _filled;
        for (const std::uint64_t lane : lanes) {
            value = std::rotl((value ^ lane) * 0x100000001b3ULL, 29);
        }
        return value;
    }

private:
    static void step(std::uint64_t (&lanes)[4], const char* bytes) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + 8 * lane, sizeof word);
            lanes[lane] = std::rotl((lanes[lane] ^ word) * 0x100000001b3ULL, 29);
        }
    }

    std::uint64_t _lanes[4] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9e3779b97f4a7c15ULL,
                               0xc2b2ae3d27d4eb4fULL};
    char _pending[BLOCK] = {};
    std::size_t _filled = 0;
};

// Appends the text as a JSON string: non-ASCII characters as they are, control characters
// escaped as the JSON library escapes them, and each byte that is not part of valid UTF-8 as
// "\udcXX" (a lone surrogate, the form other tools use for undecodable bytes), so a name that is
// no UTF-8 reads back to the same bytes.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            if (const std::size_t length = utf8_sequence_length(text, pos)) {
                out.append(text, pos, length);
                pos += length;
            } else {
                out.append("\\udc").append(1, HEX[c >> 4]).append(1, HEX[c & 15]);
                ++pos;
            }
            continue;
        }
        ++pos;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00").append(1, HEX[c >> 4]).append(1, HEX[c & 15]);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void append_signature(std::string& out, const StoredSignature& signature) {
    if (!signature.present) {
        out += "null";
        return;
    }
    // "{size}:{mtime_ns}", quoted, without an allocation per entry.
    char size[24];
    char time[24];
    const auto size_length = std::to_chars(size, size + sizeof size, signature.size).ptr - size;
    const auto time_length = std::to_chars(time, time + sizeof time, signature.mtime_ns).ptr - time;
    out += '"';
    out.append(size, static_cast<std::size_t>(size_length)).append(1, ':');
    out.append(time, static_cast<std::size_t>(time_length)) += '"';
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
    // Only the canonical spelling (as std::to_string writes it) equals a file's signature.
    auto number = [](std::string_view digits, std::int64_t& value) {
        const std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
        if (unsigned_part.empty() || (unsigned_part[0] == '0' && digits.size() > 1)) {
            return false;  // empty, leading zero, or "-0"
        }
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() && end == digits.data() + digits.size();
    };
    const bool size = number(text.substr(0, colon), signature.size);
    const bool time = number(text.substr(colon + 1), signature.mtime_ns);
    signature.comparable = size && time;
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
    try {
        _loaded = std::async(std::launch::async, [this] { _load(); }).share();
    } catch (const std::system_error&) {
        // No thread to be had: loaded here and now.
        std::promise<void> done;
        _load();
        done.set_value();
        _loaded = done.get_future().share();
    }
}

std::optional<platform::FileLock> StateStore::_reading_lock() const {
    try {
        return std::optional<platform::FileLock>(std::in_place, _path + ".lock", STATE_LOCK_TIMEOUT,
                                                 platform::FileLock::Open::EXISTING);
    } catch (const OsError&) {
        return std::nullopt;  // no writer made one yet, or it cannot be had: read as it is
    }
}

void StateStore::_load() {
    const auto file_lock = _reading_lock();
    _read_file();  // a missing or damaged file leaves the store empty
}

StateStore::FileRead StateStore::_read_file() const {
    _file_known = false;
    std::string content;
    platform::FileMetadata before;
    try {
        // Asked before reading: a file replaced in between then differs from what is remembered.
        before = platform::file_metadata(_path);
        content = platform::read_file(_path);
    } catch (const OsError& error) {
        return error.is_not_found() ? FileRead::MISSING : FileRead::DAMAGED;
    }
    std::vector<ReadTask> tasks;
    bool regular = RegularReader(content).read(tasks);
    if (!regular) {
        tasks.clear();
        StateReader reader(tasks);
        PlainJson::sax_parse(content, &reader);
        if (!reader.usable()) {
            return FileRead::DAMAGED;
        }
    }
    // Duplicate task ids: the last one counts, in the place of the first.
    std::vector<Task> read_tasks;
    std::unordered_map<std::string, std::size_t> places;
    for (auto& [id, state, roots] : tasks) {
        regular = !tidy(state) && regular;
        Task read{std::move(id), std::make_shared<const TaskState>(std::move(state)), std::move(roots)};
        if (auto [place, added] = places.try_emplace(read.id, read_tasks.size()); !added) {
            read_tasks[place->second] = std::move(read);
        } else {
            read_tasks.push_back(std::move(read));
        }
    }
    _tasks = std::move(read_tasks);
    if (regular) {
        ContentHash hash;
        hash.add(content);
        _file_known = true;
        _file_size = before.size;
        _file_mtime_ns = before.mtime_ns;
        _file_hash = hash.value();
    }
    return FileRead::READ;
}

void StateStore::_follow_file() const {
    if (!_file_known) {
        return;
    }
    const auto file_lock = _reading_lock();
    if (!_file_unchanged() && _read_file() == FileRead::MISSING) {
        _tasks.clear();  // removed by someone: nothing of it is known any more
    }
}

const StateStore::Task* StateStore::_find(const std::string& task_id) const {
    auto it = std::find_if(_tasks.begin(), _tasks.end(), [&](const Task& task) { return task.id == task_id; });
    return it != _tasks.end() ? &*it : nullptr;
}

std::shared_ptr<const TaskState> StateStore::snapshot(const std::string& task_id) const {
    _wait_until_loaded();
    std::lock_guard lock(_mutex);
    _follow_file();
    const Task* task = _find(task_id);
    return task != nullptr ? task->state : std::make_shared<const TaskState>();
}

TaskState StateStore::get(const std::string& task_id) const {
    return *snapshot(task_id);
}

std::optional<StateRoots> StateStore::roots(const std::string& task_id) const {
    _wait_until_loaded();
    std::lock_guard lock(_mutex);
    _follow_file();
    const Task* task = _find(task_id);
    return task != nullptr ? task->roots : std::nullopt;
}

bool StateStore::contains(const std::string& task_id) const {
    _wait_until_loaded();
    std::lock_guard lock(_mutex);
    _follow_file();
    return _find(task_id) != nullptr;
}

void StateStore::set(const std::string& task_id, TaskState state, std::optional<StateRoots> roots) {
    TraceScope scope("StateStore.set");
    _wait_until_loaded();
    std::lock_guard lock(_mutex);
    if (const Task* task = _find(task_id); task != nullptr && *task->state == state && task->roots == roots) {
        const auto file_lock = _reading_lock();
        if (_file_unchanged()) {
            return;  // the file says this already: spare the disk a rewrite of a large state
        }
    }
    _write(task_id, Task{task_id, std::make_shared<const TaskState>(std::move(state)), std::move(roots)});
}

void StateStore::remove(const std::string& task_id) {
    _wait_until_loaded();
    std::lock_guard lock(_mutex);
    _write(task_id, std::nullopt);
}

bool StateStore::_file_unchanged() const {
    if (!_file_known) {
        return false;
    }
    try {
        const platform::FileMetadata now = platform::file_metadata(_path);
        if (now.kind != platform::FileKind::FILE || now.size != _file_size || now.mtime_ns != _file_mtime_ns) {
            return false;
        }
        // Times can be coarse: another writer within the same tick would not show in them.
        ContentHash hash;
        platform::read_file_pieces(_path, [&](std::string_view piece) { hash.add(piece); });
        return hash.value() == _file_hash;
    } catch (const OsError&) {
        return false;
    }
}

void StateStore::_write(const std::string& task_id, std::optional<Task> updated) {
    platform::create_directories(path_parent(_path));
    // Other processes (the window, scripts' runs of kestrune-cli) write the file too. Under the lock
    // the file is what the last of them wrote; every task but this one is taken from it, so no
    // writer puts back an old copy of another's task, or one that another removed.
    const platform::FileLock file_lock(_path + ".lock", STATE_LOCK_TIMEOUT);
    _remove_stale_temporaries();
    if (!_file_unchanged() && _read_file() == FileRead::MISSING) {
        _tasks.clear();  // removed by someone: nothing of it is known any more
    }
    // A damaged file leaves the store's own copy of the other tasks, as it was before reading.
    auto it = std::find_if(_tasks.begin(), _tasks.end(), [&](const Task& task) { return task.id == task_id; });
    if (!updated) {
        if (it != _tasks.end()) {
            _tasks.erase(it);
        }
    } else if (it == _tasks.end()) {
        _tasks.push_back(std::move(*updated));
    } else if (*it->state == *updated->state && it->roots == updated->roots && _file_known) {
        return;  // another writer put this state there already
    } else {
        *it = std::move(*updated);
    }
    _write_file();
}

void StateStore::_remove_stale_temporaries() const {
    // Written under the lock only, each under a name of its own: one found while the lock is held
    // was left by a writer that ended before its rename, and may be as large as the whole state.
    const std::string folder = path_parent(_path);
    const std::string prefix = path_name(_path) + ".";
    constexpr std::string_view SUFFIX = ".tmp";
    const std::size_t length = prefix.size() + platform::random_name_part().size() + SUFFIX.size();
    std::vector<std::string> stale;
    try {
        platform::DirectoryReader reader(folder);
        std::string_view name;
        platform::FileKind kind = platform::FileKind::NONE;
        while (reader.next(name, kind)) {
            if (name.size() == length && name.starts_with(prefix) && name.ends_with(SUFFIX)) {
                stale.emplace_back(name);
            }
        }
    } catch (const OsError&) {
        return;  // tidying is no reason for a write to fail
    }
    for (const auto& name : stale) {
        try {
            platform::remove_file(join_path(folder, name));
        } catch (const OsError&) {
            // left for the next writer
        }
    }
}

void StateStore::_write_file() {
    const std::string_view nl = platform::native_line_end();
    std::size_t estimate = 2;
    for (const auto& [id, state, roots] : _tasks) {
        estimate += id.size() + 16;
        for (const auto& entry : *state) {
            estimate += entry.relative.size() + 120;
        }
    }
    std::string text;
    text.reserve(estimate);
    text += '{';
    bool first_task = true;
    for (const auto& [id, state, roots] : _tasks) {
        if (!first_task) {
            text += ',';
        }
        first_task = false;
        text.append(nl).append("  ");
        append_json_string(text, id);
        text += ": {";
        bool first_entry = true;
        if (roots) {
            first_entry = false;
            text.append(nl).append("    \"\": {").append(nl).append("      \"source\": ");
            append_json_string(text, roots->source);
            text.append(",").append(nl).append("      \"target\": ");
            append_json_string(text, roots->target);
            if (!roots->source_identity.empty()) {
                text.append(",").append(nl).append("      \"source_identity\": ");
                append_json_string(text, roots->source_identity);
            }
            if (!roots->target_identity.empty()) {
                text.append(",").append(nl).append("      \"target_identity\": ");
                append_json_string(text, roots->target_identity);
            }
            text.append(nl).append("    }");
        }
        for (const auto& entry : *state) {
            if (!first_entry) {
                text += ',';
            }
            first_entry = false;
            text.append(nl).append("    ");
            append_json_string(text, entry.relative);
            text.append(": {").append(nl).append("      \"source\": ");
            append_signature(text, entry.source);
            text.append(",").append(nl).append("      \"target\": ");
            append_signature(text, entry.target);
            text.append(nl).append("    }");
        }
        if (!first_entry) {
            text.append(nl).append("  ");
        }
        text += '}';
    }
    if (!_tasks.empty()) {
        text.append(nl);
    }
    text += '}';

    _file_known = false;
    // A name of this writer's own: another writer, one without the lock among them, never writes
    // into it or moves it away.
    const std::string folder = path_parent(_path);
    for (int attempt = 0;; ++attempt) {
        try {
            platform::write_new_file_safely(_path, _path + "." + platform::random_name_part() + ".tmp", text);
            break;
        } catch (const OsError& error) {
            if (error.errno_value() != EEXIST || attempt == 3) {
                throw;
            }
        }
    }
    try {
        const platform::FileMetadata written = platform::file_metadata(_path);
        _file_known = true;
        _file_size = written.size;
        _file_mtime_ns = written.mtime_ns;
        ContentHash hash;
        hash.add(text);
        _file_hash = hash.value();
    } catch (const OsError&) {
        // not known, so the next write happens in any case
    }
    // The new name is only kept through a power cut once the folder is on the disk: until then the
    // state must not count as written.
    platform::sync_folder(folder);
}

}  // namespace kestrune
