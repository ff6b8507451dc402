#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// "2026-12-16T05:08:41Z": ISO 8601 in UTC, whole seconds (with fractional seconds when asked).
std::string iso8601(std::chrono::system_clock::time_point time, bool fractionalSeconds = false);
// Reads the forms iso8601() writes, and offsets such as "+01:00". Nothing when unreadable.
std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text);
// "14:03:07.250" in the local time zone: the time stamp of console log lines.
std::string timeOfDayMilliseconds(std::chrono::system_clock::time_point time);
// Local calendar date "yyyy-MM-dd".
std::string localDate(std::chrono::system_clock::time_point time);

}  // namespace platform::foundation
