/*
 * Converts between time points and local-time texts. Both writers share one formatting helper and
 * differ only in the pattern. The parser moves a position through the text stage by stage, date,
 * minutes, seconds, fraction, and accepts the result only if that position ends exactly at the end
 * of the text.
 */
#include "core/local_time.h"

#include <cstdio>
#include <ctime>

#include "platform/system.h"

namespace kestrune {
namespace {

// The longest pattern used here gives 19 characters for a four-digit year, so 32 bytes leave room
// for the terminator.
std::string formatted(std::chrono::system_clock::time_point when, const char* format) {
    std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(when));
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

}  // namespace

std::string local_iso_time(std::chrono::system_clock::time_point when) {
    return formatted(when, "%Y-%m-%dT%H:%M:%S");
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
    return formatted(when, "%Y%m%d-%H%M%S");
}

std::optional<std::chrono::system_clock::time_point> parse_local_time(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    char separator = 'T';
    // The consumed length forces full-width fields: "2024-5-1" matches all three numbers but uses
    // only 8 characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 || consumed != 10) {
        return std::nullopt;
    }
    std::size_t pos = 10;
    if (pos < text.size()) {
        separator = text[pos];
        int length = 0;
        if ((separator != 'T' && separator != ' ') ||
            std::sscanf(text.c_str() + pos + 1, "%2d:%2d%n", &hour, &minute, &length) != 2 || length != 5) {
            return std::nullopt;
        }
        pos += 1 + 5;
        if (pos < text.size() && text[pos] == ':') {
            if (std::sscanf(text.c_str() + pos + 1, "%2d%n", &second, &length) != 1 || length != 2) {
                return std::nullopt;
            }
            pos += 3;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                // The fraction is skipped, not stored. In "2024-05-01 14:03:07.25" the position
                // goes 10, 16, 19, 20, 22, which is the text's length.
                const std::size_t digits = text.find_first_not_of("0123456789", pos);
                if (digits == pos) {
                    return std::nullopt;
                }
                pos = digits == std::string::npos ? text.size() : digits;
            }
        }
    }
    if (pos != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime decide whether summer time applied on that date.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(when);
}

}  // namespace kestrune
