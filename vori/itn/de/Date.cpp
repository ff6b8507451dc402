/*
 * Reads German dates from a lowered, trimmed span and writes them with digits and short month
 * names. `parse` tries its readings from the most to the least specific: day, month and year, then
 * day and month, month and year, a decade with a number before it, and last a year alone. Days
 * pass through `parse_ordinal_day`, which turns an ordinal back into a cardinal, and years through
 * `parse_year`; both rest on `cardinal::words_to_number`, which never yields zero.
 */
#include "vori/itn/de/Date.h"

#include <array>

#include "vori/itn/de/Cardinal.h"

namespace vori::itn::de::date {
namespace {

using words::i128;

// `spoken` is compared with lowered text and so must be lower case; `written` is output as it
// stands, including its full stop, which "Mai" does not have.
struct Month {
    std::string_view spoken;
    std::string_view written;
};

constexpr std::array<Month, 12> kMonths{{
    {"januar", "Jan."},
    {"februar", "Feb."},
    {"märz", "Mär."},
    {"april", "Apr."},
    {"mai", "Mai"},
    {"juni", "Jun."},
    {"juli", "Jul."},
    {"august", "Aug."},
    {"september", "Sep."},
    {"oktober", "Okt."},
    {"november", "Nov."},
    {"dezember", "Dez."},
}};

constexpr std::array<std::string_view, 8> kDecades{"achtziger", "siebziger", "sechziger", "fünfziger",
                                                   "vierziger", "dreißiger", "zwanziger", "neunziger"};

// The endings with "s" must come before their shorter tails: "zwanzigster" has to lose "ster" to
// leave "zwanzig", while taking "ter" first would leave "zwanzigs", which is no number.
constexpr std::array<std::string_view, 10> kDayEndings{"ster", "sten", "stem", "stes", "ste",
                                                       "ter",  "ten",  "tem",  "tes",  "te"};

std::string day_text(i128 day) {
    return words::to_decimal(day) + ". ";
}

}  // namespace

// Only the first ending that fits is tried. Irregular stems are mapped to their cardinal, so
// "dritten" loses "ten" and "drit" becomes "drei"; regular ones such as "zwanzig" are read
// directly. Callers must check the range, since "vierzigster" gives 40.
std::optional<i128> parse_ordinal_day(std::string_view text) {
    for (std::string_view ending : kDayEndings) {
        if (!text.ends_with(ending)) continue;
        std::string stem(text.substr(0, text.size() - ending.size()));
        if (stem == "er" || stem == "ers") {
            stem = "eins";
        } else if (stem == "drit") {
            stem = "drei";
        } else if (stem == "ach") {
            stem = "acht";
        } else if (stem == "sieb") {
            stem = "sieben";
        } else if (stem == "sech") {
            // The sixth loses its "s" to the endings "ste", "sten" and "ster".
            stem = "sechs";
        }
        return cardinal::words_to_number(stem);
    }
    return std::nullopt;
}

std::optional<i128> parse_year(std::string_view text) {
    // A plain number with four digits wins, as in "zweitausendzwanzig". Anything else must split
    // into a century and a rest.
    if (auto value = cardinal::words_to_number(text); value && *value >= 1000 && *value <= 9999) return value;
    auto list = words::split_ws(text);
    std::string decomposed;
    if (list.size() == 1) {
        // A year said as one word is cut first: "neunzehnneunzig" becomes "neunzehn neunzig". A
        // word with more or fewer than two parts is no such year.
        decomposed = cardinal::decompose_compound(list[0]);
        list = words::split_ws(decomposed);
        if (list.size() != 2) return std::nullopt;
    } else if (list.size() != 2) {
        return std::nullopt;
    }
    auto century = cardinal::words_to_number(list[0]);
    auto rest = cardinal::words_to_number(list[1]);
    // With a century of 10 to 99 and a rest of 1 to 99 the result stays between 1001 and 9999:
    // "neunzehn neunundneunzig" is 19 * 100 + 99 = 1999.
    if (!century || *century < 10 || *century > 99 || !rest || *rest >= 100) return std::nullopt;
    return *century * 100 + *rest;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view text = lowered;

    for (const auto& month : kMonths) {
        const std::size_t at = text.find(month.spoken);
        if (at == std::string_view::npos) continue;
        // All the text before the month must read as the day, so "am ersten januar zweitausend"
        // fails on its "am".
        auto day = parse_ordinal_day(words::trim(text.substr(0, at)));
        const std::string_view after = words::trim(text.substr(at + month.spoken.size()));
        if (day && *day >= 1 && *day <= 31 && !after.empty()) {
            if (auto year = parse_year(after)) {
                return day_text(*day) + std::string(month.written) + " " + words::to_decimal(*year);
            }
        }
        // Only the first month of the table found in the span is tried; on failure the readings
        // below still get their turn.
        break;
    }
    for (const auto& month : kMonths) {
        if (!text.ends_with(month.spoken)) continue;
        auto day = parse_ordinal_day(words::trim(text.substr(0, text.size() - month.spoken.size())));
        if (day && *day >= 1 && *day <= 31) return day_text(*day) + std::string(month.written);
        break;
    }
    for (const auto& month : kMonths) {
        if (!text.starts_with(month.spoken)) continue;
        const std::string_view rest = words::trim(text.substr(month.spoken.size()));
        if (rest.empty()) continue;
        // Without a blank the text is not taken as month and year.
        if (words::has_whitespace(text)) {
            if (auto year = parse_year(rest))
                return std::string(month.written) + " " + words::to_decimal(*year);
        }
        break;
    }
    if (text.ends_with("er")) {
        for (std::string_view decade : kDecades) {
            if (!text.ends_with(decade)) continue;
            const std::string_view before = words::trim(text.substr(0, text.size() - decade.size()));
            // A decade needs a number before it: "achtziger" alone gives nothing, while
            // "neunzehnhundert achtziger" becomes "1900 achtziger".
            if (before.empty()) return std::nullopt;
            auto value = cardinal::words_to_number(before);
            if (!value) return std::nullopt;
            return words::to_decimal(*value) + " " + std::string(decade);
        }
    }
    if (auto year = parse_year(text)) return words::to_decimal(*year);
    return std::nullopt;
}

}  // namespace vori::itn::de::date
