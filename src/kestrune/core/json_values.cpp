/*
 * Turns loosely typed JSON values into the booleans, texts, whole numbers and lists that stored
 * records need, and writes JSON back as text. Each conversion branches on the type the value
 * really has; the key is passed along only to name the entry in a ValidationError. The library's
 * dump recurses, so json_to_text and the error messages measure the depth first, while json_dump
 * relies on its caller for a bounded depth. No state is kept between calls.
 */
#include "core/json_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "platform/text.h"

namespace kestrune {
namespace {

// Deeper structures cannot be meaningful values; refusing them keeps text conversion from
// recursing without bound on hostile input.
constexpr int MAX_TEXT_DEPTH = 256;

// Walks the tree with its own stack instead of recursion, so measuring cannot itself run out of
// call stack. A plain value has depth 0, [] has 1 and [[1]] has 2. The walk stops at the first
// container on level 257, so a larger result only means "too deep".
int nesting_depth(const Json& value) {
    int depth = 0;
    std::vector<std::pair<const Json*, int>> stack{{&value, 1}};
    while (!stack.empty()) {
        auto [node, level] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        depth = std::max(depth, level);
        if (depth > MAX_TEXT_DEPTH) {
            return depth;
        }
        for (const auto& child : *node) {
            stack.emplace_back(&child, level + 1);
        }
    }
    return depth;
}

// The range is tested while the value is still a double, because converting an out-of-range double
// to int is undefined. 2.9 gives 2, -2.9 gives -2 and 1e20 gives 2147483647.
int saturate(double value) {
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(std::trunc(value));
}

// Used inside error messages, so it must not throw over the value it describes: deep structures
// become a placeholder and invalid UTF-8 is replaced. A dump of 61 bytes is cut to 57 plus three
// dots.
std::string quoted(const Json& value) {
    if (value.is_structured() && nesting_depth(value) > MAX_TEXT_DEPTH) {
        return value.is_array() ? "[...]" : "{...}";
    }
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 60) {
        text = text.substr(0, 57) + "...";
    }
    return text;
}

}  // namespace

bool json_truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object:
            // The library's empty() is false for every string, even "", so texts need the second
            // test.
            return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
        default:
            return true;
    }
}

std::string json_to_text(const Json& value, std::string_view key) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    // The check must come before dump, which descends one call per level.
    if (value.is_structured() && nesting_depth(value) > MAX_TEXT_DEPTH) {
        throw ValidationError("'" + std::string(key) + "' ist zu tief verschachtelt.");
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int json_whole_number(const Json& value, std::string_view key) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: {
            auto number = value.get<std::int64_t>();
            if (number > std::numeric_limits<int>::max()) {
                return std::numeric_limits<int>::max();
            }
            if (number < std::numeric_limits<int>::min()) {
                return std::numeric_limits<int>::min();
            }
            return static_cast<int>(number);
        }
        // The parser stores non-negative whole numbers as unsigned, so an ordinary 5 arrives here;
        // 3000000000 gives 2147483647.
        case Json::value_t::number_unsigned: {
            auto number = value.get<std::uint64_t>();
            return number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                       ? std::numeric_limits<int>::max()
                       : static_cast<int>(number);
        }
        case Json::value_t::number_float:
            return saturate(value.get<double>());
        case Json::value_t::string: {
            std::string text = trim(value.get_ref<const std::string&>());
            std::size_t pos = 0;
            bool negative = false;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                negative = text[pos] == '-';
                ++pos;
            }
            if (pos == text.size()) {
                // Blank texts and a lone sign hold no digits and end in the error after the
                // switch.
                break;
            }
            long long number = 0;
            // One above the int maximum, the magnitude of the int minimum, so "-2147483648" is
            // read exactly and the same digits without the sign are clamped to 2147483647.
            constexpr long long limit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
            for (; pos < text.size(); ++pos) {
                char c = text[pos];
                if (c < '0' || c > '9') {
                    throw ValidationError("'" + std::string(key) + "' ist keine ganze Zahl: " + quoted(value));
                }
                // Capping at each digit keeps the product below 21474836490, so no length of text
                // can overflow. The loop still runs to the end, so a stray letter after many
                // digits is refused.
                number = std::min(limit, number * 10 + (c - '0'));
            }
            number = negative ? -number : number;
            return static_cast<int>(
                std::clamp<long long>(number, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        }
        default:
            break;
    }
    throw ValidationError("'" + std::string(key) + "' ist keine ganze Zahl: " + quoted(value));
}

// For texts and objects the visitor gets a temporary that lives only during the call, so it must
// not keep the address. A text "ab" leads to two visits, "a" and "b". Null and numbers throw, and
// exceptions from the visitor pass through.
void json_for_each(const Json& value, std::string_view key, const std::function<void(const Json&)>& visit) {
    if (value.is_array()) {
        for (const auto& element : value) {
            visit(element);
        }
    } else if (value.is_string()) {
        for (auto& character : split_characters(value.get_ref<const std::string&>())) {
            visit(Json(std::move(character)));
        }
    } else if (value.is_object()) {
        for (const auto& item : value.items()) {
            visit(Json(item.key()));
        }
    } else {
        throw ValidationError("'" + std::string(key) + "' ist keine Liste: " + quoted(value));
    }
}

std::string json_dump(const Json& value, std::string_view line_end, bool strict) {
    std::string text =
        value.dump(2, ' ', false, strict ? Json::error_handler_t::strict : Json::error_handler_t::replace);
    if (line_end == "\n") {
        return text;
    }
    // Line breaks inside strings are escaped, so every raw '\n' is a structural one.
    std::string converted;
    // Room for the longer line ends is an estimate; the string grows by itself if it is too small.
    converted.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            converted += line_end;
        } else {
            converted += c;
        }
    }
    return converted;
}

}  // namespace kestrune
