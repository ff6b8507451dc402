/*
 * Writes a French date as day, month word and optional year. parse looks for a month name in the
 * lower-cased span, reads the words before it as the day and those after it as the year, and
 * relies on the cardinal number words for both. If either part cannot be read, the span gets no
 * answer.
 */
#include "vori/itn/fr/Date.h"

#include <array>

#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::date {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"janvier",   "février", "mars",     "avril",
                                                   "mai",       "juin",    "juillet",  "août",
                                                   "septembre", "octobre", "novembre", "décembre"};

std::optional<std::string> day_of(std::string_view text) {
    // "premier" is no cardinal word, so it is matched here first; the escapes are the two
    // superscript letters of "1ᵉʳ".
    if (text == "premier" || text == "première") return std::string("1\u1D49\u02B3");
    // Whatever number the words form is taken as the day, so "quarante mai" gives "40 mai".
    auto value = cardinal::words_to_number(text);
    if (!value) return std::nullopt;
    return words::to_decimal(*value);
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;

    bool anyMonth = false;
    for (std::string_view month : kMonths) {
        // The name is matched as plain text, even inside a word: "deux maisons" finds "mai", but
        // the remaining "sons" is no year, so no date comes out.
        const std::size_t at = t.find(month);
        if (at == std::string_view::npos) continue;
        anyMonth = true;
        const std::string_view dayWords = words::trim(t.substr(0, at));
        const std::string_view yearWords = words::trim(t.substr(at + month.size()));
        if (auto day = day_of(dayWords)) {
            if (yearWords.empty()) return *day + " " + std::string(month);
            if (auto year = cardinal::words_to_number(yearWords)) {
                return *day + " " + std::string(month) + " " + words::to_decimal(*year);
            }
        }
        break;
    }
    if (!anyMonth) return std::nullopt;
    for (std::string_view month : kMonths) {
        if (!words::contains(t, month)) continue;
        const auto pieces = words::split_on(t, month);
        if (pieces.size() != 2 || !words::trim(pieces[1]).empty()) continue;
        auto day = day_of(words::trim(pieces[0]));
        if (!day) return std::nullopt;
        return *day + " " + std::string(month);
    }
    return std::nullopt;
}

}  // namespace vori::itn::fr::date
