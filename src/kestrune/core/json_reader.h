#pragma once

// The one reader of every JSON text the program takes in: configuration, task files, the release
// answer and the installer's outcome. It builds the document in time linear in the text, keeps
// each object's keys in the order the text gives them, and refuses nesting deeper than
// MAX_JSON_DEPTH, so no hostile file can exhaust the stack or the processor. Repeated keys in one
// object either replace the earlier value (as common JSON readers do) or make the text invalid.
//
// Throws JsonReadError with a one-line description; it holds no state and may run on any thread.

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_values.h"

namespace kestrune {

// Containers inside containers, counting the outermost: no file of the program nests anywhere
// near this.
inline constexpr int MAX_JSON_DEPTH = 64;

enum class DuplicateKeys { LAST_WINS, REFUSE };

class JsonReadError : public std::runtime_error {
public:
    enum class Reason { SYNTAX, TOO_DEEP, DUPLICATE_KEY };

    JsonReadError(Reason reason, const std::string& detail) : std::runtime_error(detail), _reason(reason) {}
    Reason reason() const noexcept { return _reason; }

private:
    Reason _reason;
};

// Parses UTF-8 JSON text (a UTF-8 byte-order mark is skipped; callers that refuse one check
// first). The description of a syntax error is the parser's, without its error-number prefix.
Json read_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::LAST_WINS);

}  // namespace kestrune
