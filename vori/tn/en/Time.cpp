/*
 * Turns a written clock time into words by peeling the span from its right end: first a time zone,
 * then a day half, and what is left is the body. A body with a colon goes to spell_colon_time; one
 * without is read in parse itself and needs a day half. The day half and the zone are added back
 * after the spoken body. Text that does not fit yields nullopt at every stage, and the only shared
 * data is a constant table.
 */
#include "vori/tn/en/Time.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <array>
#include <vector>

namespace vori::tn::en::time {

namespace {

struct Zone {
    std::string_view dotted;
    std::string_view plain;
    std::string_view written;
};

// The first two columns must stay lowercase, since parse compares them with lowered text. No
// spelling is the ending of another, so the order of the rows does not matter.
constexpr std::array<Zone, 6> kZones = {{{"e.s.t", "est", "EST"},
                                         {"p.s.t", "pst", "PST"},
                                         {"c.s.t", "cst", "CST"},
                                         {"m.s.t", "mst", "MST"},
                                         {"g.m.t", "gmt", "GMT"},
                                         {"u.t.c", "utc", "UTC"}}};

// Only 1 takes the singular, so 0 gives "zero seconds".
std::string unitWords(std::uint32_t value, std::string_view singular, std::string_view plural) {
    return number_to_words(value) + " " + std::string(value == 1 ? singular : plural);
}

}  // namespace

// Does not check ranges; the callers here have already held the hour to 23 and the minute to 59.
// The flag matters only when the minute is 0.
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock) {
    const std::string hourWords = number_to_words(hour);
    if (minute >= 10) return hourWords + " " + number_to_words(minute);
    if (minute >= 1) return hourWords + " oh " + number_to_words(minute);
    return oclock ? hourWords + " o'clock" : hourWords;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const std::string_view trimmed = vori::en::trim(text);
    // Refuses a sign before parseU32 sees it, because that helper would take "+12" as 12.
    if (!vori::en::allDigits(trimmed)) return std::nullopt;
    return vori::en::parseU32(trimmed);
}

std::optional<std::string> spell_colon_time(std::string_view body, bool oclock) {
    std::vector<std::uint32_t> fields;
    // Empty pieces are kept by the split, so "10:" and "10::30" reach parse_u32 with an empty
    // field and are refused.
    for (std::string_view part : vori::en::split(body, ":")) {
        const std::optional<std::uint32_t> value = parse_u32(part);
        if (!value) return std::nullopt;
        fields.push_back(*value);
    }
    if (fields.size() == 2) {
        if (fields[0] > 23 || fields[1] > 59) return std::nullopt;
        return spell_hour_minute(fields[0], fields[1], oclock);
    }
    // Three fields are read as amounts with units, so `oclock` has no effect here: "1:02:03"
    // becomes "one hour two minutes and three seconds".
    if (fields.size() == 3) {
        if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return std::nullopt;
        return unitWords(fields[0], "hour", "hours") + " " + unitWords(fields[1], "minute", "minutes") +
               " and " + unitWords(fields[2], "second", "seconds");
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view span) {
    // Owns the lowered bytes that `text` and `body` point into, so it must outlive both. `zone`
    // and `dayHalf` point at literals instead and are not touched when the suffixes are cut off.
    const std::string lower = vori::en::lowercase(vori::en::trim(span));
    std::string_view text = lower;

    std::string_view zone;
    if (text.size() >= 3) {
        for (const Zone& candidate : kZones) {
            if (text.size() >= 5 && text.ends_with(candidate.dotted)) {
                zone = candidate.written;
                text.remove_suffix(candidate.dotted.size());
                break;
            }
            // No blank is required before the zone, so "best" loses "est" here. The "b" that
            // remains has neither colon nor day half and is refused below.
            if (text.ends_with(candidate.plain)) {
                zone = candidate.written;
                text.remove_suffix(candidate.plain.size());
                break;
            }
        }
    }
    // Cutting the zone from "10:30 pm est" leaves "10:30 pm ", and the blank at the end would hide
    // "pm" from the suffix test.
    text = vori::en::trimEnd(text);

    std::string_view dayHalf;
    if (text.size() >= 2) {
        for (std::string_view suffix : {"a.m.", "p.m.", "a.m", "p.m", "am", "pm"}) {
            if (text.ends_with(suffix)) {
                dayHalf = suffix.front() == 'a' ? "AM" : "PM";
                text.remove_suffix(suffix.size());
                break;
            }
        }
    }
    const std::string_view body = vori::en::trim(text);

    std::optional<std::string> spoken;
    if (!vori::en::contains(body, ':')) {
        if (dayHalf.empty()) return std::nullopt;  // a bare number is not a time
        // Splits at the first dot: "10.30" gives 10 and 30. A second dot would land in the minute
        // part, which then fails the digits test.
        const std::size_t dot = body.find('.');
        if (dot != std::string_view::npos) {
            const std::optional<std::uint32_t> hour = parse_u32(body.substr(0, dot));
            const std::optional<std::uint32_t> minute = parse_u32(body.substr(dot + 1));
            if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
            // A day half is certain on this path, so "10.00 am" gives "ten AM" without "o'clock".
            spoken = spell_hour_minute(*hour, *minute, false);
        } else {
            const std::optional<std::uint32_t> hour = parse_u32(body);
            if (!hour || *hour >= 24) return std::nullopt;
            spoken = number_to_words(*hour);
        }
    } else {
        // Only a day half suppresses "o'clock"; a zone does not. "10:00 pm" gives "ten PM", but
        // "10:00 utc" gives "ten o'clock UTC".
        spoken = spell_colon_time(body, dayHalf.empty());
        if (!spoken) return std::nullopt;
    }
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (!dayHalf.empty()) *spoken += " " + std::string(dayHalf);
    if (!zone.empty()) *spoken += " " + std::string(zone);
    VOXTIL_GCC12_WARNINGS_END
    return spoken;
}

}  // namespace vori::tn::en::time
