/*
 * Turns spoken French clock times into the form "2 h 45" on a 24-hour dial. parse tries the
 * "moins" forms first, then "midi" and "minuit", on the span as spoken. After that it notes
 * whether the evening or afternoon was named, removes the day-part words, and tries half, three
 * quarters, hour with minutes, and the bare hour. The order matters, because the general " heures
 * " search would also hit "moins" and "et demie" spans and decline them.
 */
#include "vori/itn/fr/Time.h"

#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::time {
namespace {

std::optional<std::int64_t> value_of(std::string_view text) {
    auto value = cardinal::words_to_number(words::trim(text));
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::string hm(std::int64_t hour, std::int64_t minutes) {
    return std::to_string(hour) + " h " + words::pad2(minutes);
}

// The hour before a spoken hour of the day (1 to 24) on a 24-hour dial.
std::optional<std::int64_t> hour_before(std::int64_t hour) {
    if (hour < 1 || hour > 24) return std::nullopt;
    // Adding 23 steps back one hour without going negative: 1 gives 0, 3 gives 2 and 24 gives 23.
    return (hour + 23) % 24;
}

bool is_minutes_to(std::int64_t minutes) {
    // Keeps 60 - minutes within 1 to 59; zero would otherwise be written as minute 60.
    return minutes >= 1 && minutes <= 59;
}

std::string remove_all(std::string text, std::string_view part) {
    return words::replace_all(text, part, "");
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;

    static constexpr std::string_view kQuarterTo = " heures moins le quart";
    if (t.size() > 21 && t.ends_with(kQuarterTo)) {
        if (auto hour = value_of(t.substr(0, t.size() - kQuarterTo.size()))) {
            if (auto before = hour_before(*hour)) return hm(*before, 45);
        }
    }
    // A failed match falls through instead of returning. With "du soir" at the end the minutes do
    // not parse here, and the " heures " branch below then declines the span.
    if (const std::size_t at = t.find(" heures moins "); at != std::string_view::npos) {
        auto hour = value_of(t.substr(0, at));
        auto minutes = value_of(t.substr(at + 14));
        if (hour && minutes && is_minutes_to(*minutes)) {
            if (auto before = hour_before(*hour)) return hm(*before, 60 - *minutes);
        }
    }
    if (t.size() >= 4) {
        // Spans that start with "midi" are settled in this block, so "midi et demi" is declined.
        if (t.starts_with("midi")) {
            if (t == "midi moins le quart") return std::string("11 h 45");
            if (t == "midi") return std::string("12 h");
            if (t.starts_with("midi moins ")) {
                auto minutes = value_of(t.substr(11));
                if (minutes && is_minutes_to(*minutes)) return "11 h " + words::pad2(60 - *minutes);
            }
            return std::nullopt;
        }
        if (t.size() > 5 && t.starts_with("minuit")) {
            if (t == "minuit") return std::string("0 h");
            if (t.starts_with("minuit ")) {
                auto minutes = value_of(t.substr(7));
                if (minutes && *minutes < 60) return "0 h " + words::pad2(*minutes);
            }
            return std::nullopt;
        }
    }

    // Must be read from t, before the removals below take the words away.
    const bool afternoon = words::contains(t, " du soir") || words::contains(t, " de l'après-midi");
    std::string s = remove_all(std::string(t), " du matin");
    s = remove_all(s, " du soir");
    s = remove_all(s, " de l'après-midi");
    const std::string_view sv = s;
    // Ten in the evening becomes 22, while 12 stays 12. The results are still checked against the
    // dial, since a spoken 25 passes through unchanged.
    const auto adjusted = [&](std::int64_t hour) { return afternoon && hour < 12 ? hour + 12 : hour; };

    static constexpr std::string_view kHalf = " heures et demie";
    static constexpr std::string_view kThreeQuarters = " heures et trois quarts";
    // Must come before the " heures " search, which would read "et demie" as minutes and decline.
    if (sv.ends_with(kHalf)) {
        if (auto hour = value_of(sv.substr(0, sv.size() - kHalf.size()))) {
            const std::int64_t h = adjusted(*hour);
            if (h <= 23) return std::to_string(h) + " h 30";
            return std::nullopt;
        }
    }
    if (sv.ends_with(kThreeQuarters)) {
        if (auto hour = value_of(sv.substr(0, sv.size() - kThreeQuarters.size()))) {
            const std::int64_t h = adjusted(*hour);
            if (h <= 23) return std::to_string(h) + " h 45";
            return std::nullopt;
        }
    }
    if (const std::size_t at = sv.find(" heures "); at != std::string_view::npos) {
        auto hour = value_of(sv.substr(0, at));
        auto minutes = value_of(sv.substr(at + 8));
        if (!hour || !minutes || adjusted(*hour) > 23 || *minutes >= 60) return std::nullopt;
        return hm(adjusted(*hour), *minutes);
    }
    if (sv.ends_with(" heures")) {
        auto hour = value_of(sv.substr(0, sv.size() - 7));
        if (!hour || adjusted(*hour) > 23) return std::nullopt;
        return std::to_string(adjusted(*hour)) + " h";
    }
    if (sv.ends_with(" heure")) {
        // "une heure" is set to 1 without the cardinal parser. The comparison runs on the text
        // left after the removals, so "une heure de l'après-midi" matches too and becomes 13 h.
        auto hour =
            sv == "une heure" ? std::optional<std::int64_t>(1) : value_of(sv.substr(0, sv.size() - 6));
        if (!hour || adjusted(*hour) >= 24) return std::nullopt;
        return std::to_string(adjusted(*hour)) + " h";
    }
    return std::nullopt;
}

}  // namespace vori::itn::fr::time
