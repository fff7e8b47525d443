#pragma once

// The lenient conversions used when reading stored records: the truth rule, the whole-number
// rule, the list rule and conversion to text. Conversions that cannot be made throw
// ValidationError with a German detail naming the key.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune {

using Json = nlohmann::ordered_json;

// Booleans as they are; null, 0, and an empty text, array or object are false; anything else true.
bool json_truth(const Json& value);

// null gives "", booleans "true"/"false", numbers and structures their JSON form, texts themselves.
std::string json_to_text(const Json& value, std::string_view key);

// Numbers cut toward zero (booleans 1 and 0), texts holding a whole number (surrounding white
// space, a sign, ASCII digits). Values beyond the int range saturate.
int json_whole_number(const Json& value, std::string_view key);

// Calls `visit` for each item: arrays give their elements, texts their characters, objects their
// keys; other values throw. Elements are passed by reference, never copied.
void json_for_each(const Json& value, std::string_view key, const std::function<void(const Json&)>& visit);

// The UTF-8 JSON text in the store's layout: 2-space indent, ": " separator, non-ASCII unescaped,
// no final line break; line ends as given.
// Invalid UTF-8 in a text is replaced, or with `strict` makes the dump throw.
std::string json_dump(const Json& value, std::string_view line_end = "\n", bool strict = false);

}  // namespace kestrune
