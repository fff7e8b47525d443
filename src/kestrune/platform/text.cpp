/*
 * Decodes, encodes, classifies and folds UTF-8 text one code point at a time. Everything that
 * reads text rests on utf8_sequence_length(), which judges the bytes at a position, and
 * next_code_point(), which decodes them and moves on. A malformed byte advances the position by
 * one, so the loops here end on any input. What becomes of such a byte is up to the caller:
 * decode_utf8() rejects the whole text, while trim(), fold_case() and split_characters() keep it.
 */
#include "platform/text.h"

#include <cstdint>

namespace kestrune {
namespace {

// The lead byte carries the length and the top bits, each later byte six more bits under 0x80.
// U+20AC gives E2 82 AC.
void encode_code_point(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t lower(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        return cp + 0x20;
    }
    if (cp < 0xC0) {
        return cp;
    }
    // U+00D7 is the multiplication sign, which has no case, though it sits among the capitals.
    if (cp <= 0xDE && cp != 0xD7) {
        return cp + 0x20;
    }
    if (cp >= 0x100 && cp <= 0x17F) {
        if (cp == 0x130) {
            return 'i';
        }
        // The small form of U+0178 lies outside this block, in Latin-1.
        if (cp == 0x178) {
            return 0xFF;
        }
        // Capital and small letters alternate in this block, but which comes first varies: here
        // capitals are odd (U+0139 to U+013A), elsewhere even (U+0100 to U+0101).
        bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        if (odd_upper) {
            return (cp & 1) ? cp + 1 : cp;
        }
        // Small letters without a capital beside them. U+0138 is even, so the rule below would
        // turn it into U+0139.
        if (cp == 0x138 || cp == 0x149 || cp == 0x17F) {
            return cp;
        }
        return (cp & 1) ? cp : cp + 1;
    }
    // U+03A2 is an unassigned gap in the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) {
        return cp + 0x20;
    }
    if (cp >= 0x410 && cp <= 0x42F) {
        return cp + 0x20;
    }
    if (cp >= 0x400 && cp <= 0x40F) {
        return cp + 0x50;
    }
    return cp;
}

}  // namespace

// pos must lie inside the text, as the lead byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    // The allowed range of the second byte depends on the lead; later bytes are 80..BF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
        // last before the surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (pos + length > text.size() || byte(pos + 1) < low || byte(pos + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
        ++pos;
        return 0xFFFD;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t value = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (byte(i) & 0x3F);
    }
    pos += length;
    return value;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // Tested before decoding, because a U+FFFD from next_code_point() could also be a genuine
        // one in the text.
        if (utf8_sequence_length(text, pos) == 0) {
            return std::nullopt;
        }
        out += next_code_point(text, pos);
    }
    return out;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

void append_utf16le(char32_t cp, std::string& out) {
    auto unit = [&](char32_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
    };
    if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600, which splits into D83D and DE00 and is stored as 3D D8 00 DE.
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        unit(cp);
    }
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        if (!is_white_space(cp)) {
            if (!seen) {
                begin = start;
                seen = true;
            }
            // Moves behind each character that is not white space, so inner spaces stay and only
            // the trailing run is cut.
            end = pos;
        }
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

bool is_blank(std::string_view text) {
    return trim(text).empty();
}

std::string fold_case(std::string_view text) {
    std::string out;
    // No folded letter takes more bytes than its original, so this is enough.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (utf8_sequence_length(text, pos) == 0) {
            out += text[pos++];  // keep undecodable bytes as they are
        } else {
            encode_code_point(lower(next_code_point(text, pos)), out);
        }
    }
    return out;
}

void append_utf8(char32_t cp, std::string& out) {
    encode_code_point(cp, out);
}

std::vector<std::string> split_characters(std::string_view text) {
    std::vector<std::string> characters;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        next_code_point(text, pos);
        // Copies the source bytes, not the decoded value, so the pieces joined give the text back
        // even where it is malformed.
        characters.emplace_back(text.substr(start, pos - start));
    }
    return characters;
}

}  // namespace kestrune
