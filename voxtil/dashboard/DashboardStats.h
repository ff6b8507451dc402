#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace voxtil {

// The figures of the timing log: every dictation's speech, words and wait, and how often the
// clean-up stages changed the text. Read anew from the whole log on every call; nothing is cached.
struct DashboardStats {
    struct Period {
        std::int64_t dictations = 0;
        std::int64_t words = 0;
        double audioSeconds = 0;
        std::vector<std::int64_t> waits;  // ms from release to inserted text, oldest first
        std::int64_t polishApplied = 0;
        std::int64_t polishMissed = 0;
        std::int64_t localApplied = 0;

        // Words a minute of speech; nothing with 5 seconds of speech or less.
        std::optional<std::int64_t> speakingPace() const;
        // The middle wait (the upper middle one for an even count); nothing without waits.
        std::optional<std::int64_t> medianMs() const;
        // Share of waits strictly under 300 ms; nothing without waits.
        std::optional<double> shareUnder300() const;
        // Minutes saved against typing at 40 words a minute, never negative.
        double minutesSaved() const;

        bool operator==(const Period&) const = default;
    };

    Period today;
    Period all;

    // Reads "timings.log" in the support directory; a missing, unreadable or non-UTF-8 log gives
    // the zero value.
    static DashboardStats load();
    // Folds the text of a log. `now` decides which lines are today's, in the local time zone.
    static DashboardStats parse(std::string_view log, std::chrono::system_clock::time_point now);

    bool operator==(const DashboardStats&) const = default;
};

// The date field of a log line: an internet date-time with whole seconds and a zone ("Z" or a
// signed hours:minutes offset). Nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseLogDate(std::string_view text);

}  // namespace voxtil
