#include "core/json_reader.h"

#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrune {
namespace {

// Strips nlohmann's "[json.exception.parse_error.101] " prefix from its messages.
std::string without_error_number(const std::string& what) {
    if (!what.empty() && what[0] == '[') {
        if (auto end = what.find("] "); end != std::string::npos) {
            return what.substr(end + 2);
        }
    }
    return what;
}

// Builds the document from the parser's events. Keys are appended to their object directly: the
// order-keeping object looks every key up in a linear list, which made a file of many keys cost
// time quadratic in its size. The index of each open object answers "seen before?" instead.
class DocumentBuilder : public nlohmann::json_sax<Json> {
public:
    explicit DocumentBuilder(DuplicateKeys duplicates) : _duplicates(duplicates) {}

    bool null() override { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return add(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)) != nullptr; }
    bool string(string_t& value) override { return add(Json(std::move(value))) != nullptr; }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        Frame& frame = _open.back();
        if (_duplicates == DuplicateKeys::REFUSE && frame.index.contains(key)) {
            return fail(JsonReadError::Reason::DUPLICATE_KEY, "Ein Schlüssel kommt in einem Objekt mehrfach vor.");
        }
        frame.key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail(JsonReadError::Reason::SYNTAX, without_error_number(error.what()));
    }

    Json take() {
        if (_failure) {
            throw *_failure;
        }
        return std::move(_root);
    }

private:
    struct Frame {
        Json* container;
        std::string key;                                     // of the value that comes next
        std::unordered_map<std::string, std::size_t> index;  // objects only: key -> position
    };

    bool open(Json&& empty) {
        // The depth of the stack is the number of containers around this one.
        if (_open.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
            return fail(JsonReadError::Reason::TOO_DEEP,
                        "Die Daten sind tiefer als " + std::to_string(MAX_JSON_DEPTH) + " Ebenen verschachtelt.");
        }
        Json* container = add(std::move(empty));
        _open.push_back(Frame{container, {}, {}});
        return true;
    }

    bool close() {
        _open.pop_back();
        return true;
    }

    // Places a value where the text puts it and answers where it now lives. Only the innermost open
    // container grows, so the addresses of the open ones stay valid.
    Json* add(Json&& value) {
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Frame& frame = _open.back();
        if (frame.container->is_array()) {
            auto& array = frame.container->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        // The object's entries as the list they are, without the key lookup of its map interface.
        Json::object_t::Container& entries = frame.container->get_ref<Json::object_t&>();
        if (auto seen = frame.index.find(frame.key); seen != frame.index.end()) {
            // A repeated key keeps its first place and takes the later value, as the JSON type does.
            entries[seen->second].second = std::move(value);
            return &entries[seen->second].second;
        }
        entries.emplace_back(frame.key, std::move(value));
        frame.index.emplace(std::move(frame.key), entries.size() - 1);
        return &entries.back().second;
    }

    bool fail(JsonReadError::Reason reason, const std::string& detail) {
        if (!_failure) {
            _failure.emplace(reason, detail);
        }
        return false;
    }

    DuplicateKeys _duplicates;
    Json _root;
    std::vector<Frame> _open;
    std::optional<JsonReadError> _failure;
};

}  // namespace

Json read_json(std::string_view text, DuplicateKeys duplicates) {
    DocumentBuilder builder(duplicates);
    Json::sax_parse(text, &builder);
    return builder.take();
}

}  // namespace kestrune
