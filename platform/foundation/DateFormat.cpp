/*
 * Turns time points into text and ISO 8601 text back into time points. Writing splits a time into
 * whole seconds, which the C library breaks into calendar fields, and a millisecond remainder.
 * Reading goes from left to right with one index over date and time, fraction and zone, and
 * accepts the text only if that index ends exactly at its end.
 */
#include "platform/foundation/DateFormat.h"

#include <cstdio>
#include <ctime>

namespace platform::foundation {

std::string iso8601(std::chrono::system_clock::time_point time, bool fractionalSeconds) {
    // Rounds down, also before 1970, so the remainder is never negative: -0.25 s becomes second -1
    // and 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[96];  // room for any int in every field, so nothing is ever cut
    if (fractionalSeconds) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    return buffer;
}

std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    const std::string s(text);
    // %n is not counted in the result, so six means that all fields were read; it leaves in
    // `consumed` where the fraction or zone begins.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6)
        return std::nullopt;
    // Second 60 is let in for leap seconds; the sum below carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(consumed);
    double fraction = 0;
    if (i < s.size() && s[i] == '.') {
        double scale = 0.1;
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Each digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01 = 0.25.
            fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
    }
    int offsetSeconds = 0;
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh = 0, om = 0;
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        offsetSeconds = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        // The sign and "hh:mm" take six characters. A shorter "+1:00" puts the index past the end,
        // and the check below refuses it.
        i += 6;
    } else {
        // A time without a zone is refused, not taken as UTC or local.
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month does not have, such as 30 February, which pass the plain 1 to 31
    // check.
    if (!date.ok()) return std::nullopt;
    // The offset is subtracted to reach UTC: 10:00 at "+01:00" is 09:00 UTC.
    auto tp = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
              std::chrono::seconds(second) - std::chrono::seconds(offsetSeconds);
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

std::string timeOfDayMilliseconds(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return buffer;
}

std::string localDate(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[48];  // room for any int, so nothing is ever cut
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buffer;
}

}  // namespace platform::foundation
