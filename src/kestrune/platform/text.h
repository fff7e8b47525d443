#pragma once

// Text rules shared by every layer: UTF-8 (and UTF-16) code points, white space, case folding.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string trim(std::string_view text);

// True when the text holds nothing but white space.
bool is_blank(std::string_view text);

// Lower case for case-insensitive path comparison (ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic); other characters are kept.
std::string fold_case(std::string_view text);

// Length of the well-formed UTF-8 sequence at text[pos] (no overlong forms, surrogates or code
// points beyond U+10FFFF), or 0 when the bytes there are none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

// The code point at text[pos] (pos inside the text), moving pos behind it. A byte that starts no
// well-formed sequence gives U+FFFD and is passed alone.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The whole text as code points when it is well-formed UTF-8; nothing otherwise.
std::optional<std::u32string> decode_utf8(std::string_view text);

// The white space trim() removes.
bool is_white_space(char32_t cp) noexcept;

// Appends one code point as UTF-8.
void append_utf8(char32_t cp, std::string& out);

// Appends one code point as UTF-16 little-endian bytes (a surrogate pair above U+FFFF).
void append_utf16le(char32_t cp, std::string& out);

// The characters (code points) of a text, each as its own UTF-8 text; invalid bytes stand alone.
std::vector<std::string> split_characters(std::string_view text);

}  // namespace kestrune
