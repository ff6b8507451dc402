/*
 * Rewrites a spoken Spanish date as digits around the kept month name. The lower-cased span is
 * tried against four shapes in turn: a century, a year before Christ, a day with month and year,
 * and a day with month. Numbers come from the cardinal reader, and parse_day adds the ordinal
 * forms for the first of the month.
 */
#include "vori/itn/es/Date.h"

#include <array>

#include "vori/itn/es/Cardinal.h"

namespace vori::itn::es::date {
namespace {

using words::i128;

constexpr std::array<std::string_view, 12> kMonths{"enero",      "febrero", "marzo",     "abril",
                                                   "mayo",       "junio",   "julio",     "agosto",
                                                   "septiembre", "octubre", "noviembre", "diciembre"};

constexpr std::array<std::string_view, 7> kWeekdays{"lunes",   "martes", "miércoles", "jueves",
                                                    "viernes", "sábado", "domingo"};

}  // namespace

std::optional<i128> parse_day(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    if (trimmed == "un" || trimmed == "una" || trimmed == "uno" || trimmed == "primer" ||
        trimmed == "primero") {
        return 1;
    }
    return cardinal::words_to_number(trimmed);
}

std::optional<std::string> parse(std::string_view span) {
    // t and the pieces cut from it point into this string, so it has to outlive them.
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;

    if (t.size() >= 6 && t.starts_with("siglo ")) {
        // 4000 and up gets no numeral: "siglo cuatro mil" falls through, matches no other shape
        // and ends in no answer.
        if (auto century = cardinal::words_to_number(t.substr(6));
            century && *century >= 1 && *century <= 3999) {
            return "siglo " + words::lower(words::roman_numeral(*century));
        }
    }
    // 16 is the length of the ending with its leading space; what stands before it must be a whole
    // number by itself.
    if (t.size() >= 16 && t.ends_with(" antes de cristo")) {
        if (auto year = cardinal::words_to_number(t.substr(0, t.size() - 16))) {
            return words::to_decimal(*year) + " a. c.";
        }
    }
    for (std::string_view month : kMonths) {
        const std::string needle = " de " + std::string(month) + " de ";
        const std::size_t at = t.find(needle);
        if (at == std::string_view::npos) continue;
        auto day = parse_day(t.substr(0, at));
        auto year = cardinal::words_to_number(t.substr(at + needle.size()));
        if (day && year) {
            return words::to_decimal(*day) + " de " + std::string(month) + " de " + words::to_decimal(*year);
        }
        // A failed day or year leads on to the shape without a year, which needs the month at the
        // very end.
        break;
    }
    for (std::string_view month : kMonths) {
        const std::string ending = " de " + std::string(month);
        if (!t.ends_with(ending)) continue;
        std::string_view p = words::trim(t.substr(0, t.size() - ending.size()));
        std::string_view lead;
        // The article or a weekday may lead, not both: "el lunes cinco de mayo" leaves "lunes
        // cinco" as the day, which parse_day refuses.
        if (p.starts_with("el ")) {
            lead = "el";
            p = words::trim(p.substr(3));
        } else {
            for (std::string_view weekday : kWeekdays) {
                if (p.starts_with(weekday)) {
                    lead = weekday;
                    p = words::trim(p.substr(weekday.size()));
                    break;
                }
            }
        }
        auto day = parse_day(p);
        if (!day) return std::nullopt;
        std::string out = lead.empty() ? std::string() : std::string(lead) + " ";
        return out + words::to_decimal(*day) + " de " + std::string(month);
    }
    return std::nullopt;
}

}  // namespace vori::itn::es::date
