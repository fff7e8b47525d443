#pragma once

// Local-time texts: the stored "YYYY-MM-DDTHH:MM:SS" of a task's last run and the compact
// "YYYYMMDD-HHMMSS" stamp in the names of kept-aside and conflict files. Thread-safe.

#include <chrono>
#include <optional>
#include <string>

namespace kestrune {

// "2024-05-01T14:03:07" in local time.
std::string local_iso_time(std::chrono::system_clock::time_point when);

// A stored "YYYY-MM-DDTHH:MM:SS" (also with a blank, without seconds, with a fraction) as local
// time; nothing for any other text, a zone offset included.
std::optional<std::chrono::system_clock::time_point> parse_local_time(const std::string& text);

// "20240501-140307" in local time.
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace kestrune
