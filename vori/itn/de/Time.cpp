/*
 * Recognises several spoken clock patterns and writes them as digits with "Uhr". parse lower-cases
 * the span and tries the patterns from the most specific to the most general: hours with minutes
 * and seconds, "halb", "viertel", minutes before or after an hour, then plain "uhr" forms. A
 * pattern that does not fit mostly falls through to the next, and the last one decides whether the
 * span declines. Day-time words and zones are cut off before numbers are read and put back behind
 * "Uhr".
 */
#include "vori/itn/de/Time.h"

#include <array>

#include "vori/itn/de/Cardinal.h"

namespace vori::itn::de::time {
namespace {

using words::i128;

constexpr std::array<std::string_view, 4> kModifiers{"nachts", "mittags", "morgens", "abends"};
// Looked up only when the zone is glued to the minutes. Zones spelled letter by letter come from
// extract_timezone, which accepts letters without a list, so "m e z" needs no entry here.
constexpr std::array<std::string_view, 7> kZoneWords{"est", "pst", "cst", "mst", "cet", "gmt", "utc"};

// Counts stay within 64 bits; a larger spoken number is no time.
std::optional<std::int64_t> number_of(std::string_view text) {
    auto value = cardinal::words_to_number(words::trim(text));
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::string two(std::int64_t value) {
    return words::pad2(value);
}

std::string hours_minutes(std::int64_t hours, std::int64_t minutes) {
    return two(hours) + ":" + two(minutes) + " Uhr";
}

void append_word(std::string& out, const std::optional<std::string>& word) {
    if (word) {
        out += ' ';
        out += *word;
    }
}

std::int64_t hour_before(std::int64_t hour) {
    // Adding 23 steps back one hour without going below zero at midnight: 3 gives 2, 1 gives 0,
    // and 0 gives 23. The second remainder keeps the result in 0 to 23 even for a negative input.
    return ((hour + 23) % 24 + 24) % 24;
}

// Cuts the text at " uhr ", the minute word and the second word. "zwölf uhr dreißig minuten zehn
// sekunden" yields "zwölf", "dreißig" and "zehn", written "12:30:10 Uhr".
std::optional<std::string> hours_minutes_seconds(std::string_view text) {
    if (!words::contains(text, "minute") || !words::contains(text, "sekunde")) return std::nullopt;
    auto [rest, zone] = extract_timezone(text);
    const std::size_t uhr = rest.find(" uhr ");
    if (uhr == std::string::npos) return std::nullopt;
    const std::string_view hoursText = std::string_view(rest).substr(0, uhr);
    std::string_view after = std::string_view(rest).substr(uhr + 5);
    std::size_t minuteAt = after.find(" minuten");
    if (minuteAt == std::string_view::npos) minuteAt = after.find(" minute");
    if (minuteAt == std::string_view::npos) return std::nullopt;
    const std::string_view minutesText = words::trim(after.substr(0, minuteAt));
    // The tail still starts with the space before the minute word, so the checks below can demand
    // a space on both sides; the 9 and 8 bytes removed count both spaces.
    std::string_view tail = after.substr(minuteAt);
    if (tail.starts_with(" minuten ")) {
        tail.remove_prefix(9);
    } else if (tail.starts_with(" minute ")) {
        tail.remove_prefix(8);
    } else {
        return std::nullopt;
    }
    std::size_t secondAt = tail.find(" sekunden");
    if (secondAt == std::string_view::npos) secondAt = tail.find(" sekunde");
    const std::string_view secondsText =
        words::trim(secondAt == std::string_view::npos ? tail : tail.substr(0, secondAt));
    auto hours = parse_time_number(hoursText);
    auto minutes = parse_time_number(minutesText);
    auto seconds = parse_time_number(secondsText);
    if (!hours || !minutes || !seconds) return std::nullopt;
    std::string out = two(*hours) + ":" + two(*minutes) + ":" + two(*seconds) + " Uhr";
    append_word(out, zone);
    return out;
}

// Handles "uhr" written onto the hour: "dreiuhr" gives "3 Uhr" and "dreiuhrdreißig" gives "03:30
// Uhr".
std::optional<std::string> glued_uhr(std::string_view text) {
    auto [rest, zone] = extract_timezone(text);
    // A space before "uhr" leaves the text to hours_uhr_minutes.
    if (words::contains(rest, " uhr") || !words::contains(rest, "uhr")) return std::nullopt;
    const std::size_t at = rest.find("uhr");
    auto hours = number_of(std::string_view(rest).substr(0, at));
    if (!hours) return std::nullopt;
    const std::string_view after = std::string_view(rest).substr(at + 3);
    if (after.empty()) {
        std::string out = std::to_string(*hours) + " Uhr";
        append_word(out, zone);
        return out;
    }
    if (auto minutes = number_of(after); minutes && *minutes < 60) {
        std::string out = hours_minutes(*hours, *minutes);
        append_word(out, zone);
        return out;
    }
    // The remainder was no minute count by itself, so a zone may be stuck to its end: "dreißigutc"
    // is read as 30 and "utc". The first zone that matches settles the answer, even when the
    // minutes fail.
    for (std::string_view zoneWord : kZoneWords) {
        if (!after.ends_with(zoneWord)) continue;
        auto minutes = number_of(after.substr(0, after.size() - zoneWord.size()));
        if (minutes && *minutes < 60) return hours_minutes(*hours, *minutes) + " " + std::string(zoneWord);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> hours_uhr_minutes(std::string_view text) {
    // The zone stands last, so it must go first; only then does the day-time word end the text
    // where extract_time_modifier can see it.
    auto [withoutZone, zone] = extract_timezone(text);
    auto [withoutModifier, modifier] = extract_time_modifier(withoutZone);
    const std::string_view rest = words::trim(withoutModifier);
    // No space is required after "uhr". "drei uhren" therefore leaves "en" as the minutes, which
    // is no number, and the span declines.
    const std::size_t uhr = rest.find(" uhr");
    if (uhr == std::string_view::npos) return std::nullopt;
    const std::string_view hoursText = words::trim(rest.substr(0, uhr));
    const std::string_view minutesText = words::trim(rest.substr(uhr + 4));
    auto hours = hoursText == "null" ? std::optional<std::int64_t>(0) : parse_time_number(hoursText);
    if (!hours) return std::nullopt;
    std::string out;
    if (minutesText.empty()) {
        // A full hour is written without padding, "8 Uhr", whereas hours_minutes pads both parts,
        // "08:30 Uhr".
        out = std::to_string(*hours) + " Uhr";
    } else {
        auto minutes =
            minutesText == "null" ? std::optional<std::int64_t>(0) : parse_time_number(minutesText);
        if (!minutes || *minutes >= 60) return std::nullopt;
        out = hours_minutes(*hours, *minutes);
    }
    append_word(out, modifier);
    append_word(out, zone);
    return out;
}

}  // namespace

// Checks no upper range, so callers that need minutes below 60 must test that themselves.
std::optional<std::int64_t> parse_time_number(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    if (trimmed == "null") return 0;
    if (trimmed == "ein" || trimmed == "eine" || trimmed == "eins" || trimmed == "einer") return 1;
    return number_of(trimmed);
}

std::pair<std::string, std::optional<std::string>> extract_time_modifier(std::string_view text) {
    // The shortest day-time words, "nachts" and "abends", have six bytes, so shorter text cannot
    // end in one.
    if (text.size() >= 6) {
        for (std::string_view word : kModifiers) {
            if (text.ends_with(word)) {
                return {std::string(words::trim(text.substr(0, text.size() - word.size()))),
                        std::string(word)};
            }
        }
    }
    return {std::string(text), std::nullopt};
}

// Walks back over single ASCII letters and joins them: "zwölf uhr m e z" gives "zwölf uhr" and
// "mez". On no match the text comes back unchanged with an empty zone.
std::pair<std::string, std::optional<std::string>> extract_timezone(std::string_view text) {
    const auto list = words::split_ws(text);
    if (list.size() > 2) {
        std::size_t start = list.size();
        while (start > 0 && list[start - 1].size() == 1 &&
               ((list[start - 1][0] >= 'a' && list[start - 1][0] <= 'z') ||
                (list[start - 1][0] >= 'A' && list[start - 1][0] <= 'Z'))) {
            --start;
        }
        // One letter is not enough for a zone, and at least one word must remain in front of it.
        if (list.size() - start >= 2 && start >= 1) {
            std::string zone;
            for (std::size_t i = start; i < list.size(); ++i) zone += list[i];
            // The pointer difference is a byte offset only because the words are views into text
            // itself.
            const std::size_t cut = static_cast<std::size_t>(list[start].data() - text.data());
            return {std::string(words::trim(text.substr(0, cut))), zone};
        }
    }
    return {std::string(text), std::nullopt};
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view text = lowered;

    if (auto full = hours_minutes_seconds(text)) return full;

    // "halb" names the coming hour, so "halb drei" is 02:30 and "halb eins" is 00:30.
    if (text.size() >= 5 && text.starts_with("halb ")) {
        if (auto hour = number_of(text.substr(5))) return hours_minutes(hour_before(*hour), 30);
    }
    // The "viertel" forms need their own branches because the general ones below read the part
    // before "vor" or "nach" as a number.
    if (text.starts_with("viertel vor ")) {
        auto [rest, modifier] = extract_time_modifier(text.substr(12));
        if (auto hour = number_of(rest)) {
            std::string out = hours_minutes(hour_before(*hour), 45);
            append_word(out, modifier);
            return out;
        }
    }
    if (text.starts_with("viertel nach ")) {
        auto [rest, modifier] = extract_time_modifier(text.substr(13));
        auto [hourText, zone] = extract_timezone(words::trim(rest));
        if (auto hour = number_of(hourText)) {
            std::string out = hours_minutes(*hour, 15);
            append_word(out, modifier);
            append_word(out, zone);
            return out;
        }
    }
    if (const std::size_t vor = text.find(" vor "); vor != std::string_view::npos) {
        auto minutes = number_of(text.substr(0, vor));
        auto hour = number_of(text.substr(vor + 5));
        // Only whole minutes before the hour make a time.
        if (minutes && hour && *minutes >= 1 && *minutes < 60) {
            // "zehn vor drei" becomes hour 2 and minute 60 - 10 = 50. Zero is kept out by the
            // check above, as it would give minute 60.
            return hours_minutes(hour_before(*hour), 60 - *minutes);
        }
    } else if (const std::size_t nach = text.find(" nach "); nach != std::string_view::npos) {
        auto [hourText, zone] = extract_timezone(text.substr(nach + 6));
        auto minutes = number_of(text.substr(0, nach));
        auto hour = number_of(words::trim(hourText));
        // A count of 60 or more falls through to the "uhr" patterns, which decline unless the text
        // contains "uhr".
        if (minutes && hour && *minutes < 60) {
            std::string out = hours_minutes(*hour, *minutes);
            append_word(out, zone);
            return out;
        }
    }
    // At most one of these two can answer: glued_uhr wants no space before "uhr",
    // hours_uhr_minutes requires one.
    if (auto glued = glued_uhr(text)) return glued;
    return hours_uhr_minutes(text);
}

}  // namespace vori::itn::de::time
