/*
 * Turns written dates into words by trying one form after another on the trimmed text and keeping
 * the first result. A form that does not fit returns no result, which hands the text to the next
 * one, so the order in parse is part of the behaviour. The forms share small helpers for months,
 * days and year fields, and full years are worded by verbalize_year. No state is kept between
 * calls; the tables are constants.
 */
#include "vori/tn/en/Date.h"

#include "vori/tn/en/DigitPieces.h"
#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <array>
#include <utility>
#include <vector>

namespace vori::tn::en::date {

namespace {

// Indexed from zero, so month number n is at n - 1. parse_month also compares against these names
// to tell a full name from an abbreviation.
constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};

// Keys are lower case because parse_month lowercases its input first; the second value is an index
// into kMonths. "may" needs one entry, being both the short and the full name.
constexpr std::array<std::pair<std::string_view, std::size_t>, 24> kMonthKeys = {{
    {"jan", 0},  {"january", 0}, {"feb", 1},    {"february", 1},  {"mar", 2},  {"march", 2},
    {"apr", 3},  {"april", 3},   {"may", 4},    {"jun", 5},       {"june", 5}, {"jul", 6},
    {"july", 6}, {"aug", 7},     {"august", 7}, {"sep", 8},       {"sept", 8}, {"september", 8},
    {"oct", 9},  {"october", 9}, {"nov", 10},   {"november", 10}, {"dec", 11}, {"december", 11},
}};

// Day n is at n - 1. The length matches the upper bound of 31 checked in ordinal_word.
constexpr std::array<std::string_view, 31> kDayOrdinals = {
    "first",        "second",       "third",          "fourth",        "fifth",        "sixth",
    "seventh",      "eighth",       "ninth",          "tenth",         "eleventh",     "twelfth",
    "thirteenth",   "fourteenth",   "fifteenth",      "sixteenth",     "seventeenth",  "eighteenth",
    "nineteenth",   "twentieth",    "twenty first",   "twenty second", "twenty third", "twenty fourth",
    "twenty fifth", "twenty sixth", "twenty seventh", "twenty eighth", "twenty ninth", "thirtieth",
    "thirty first"};

// Looked up with the last word of a decade's reading. "hundred" serves 1900s and "thousand" serves
// 2000s; "zero" has no entry, and that is what declines "00s".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kDecadePlurals = {{
    {"ten", "tens"},
    {"twenty", "twenties"},
    {"thirty", "thirties"},
    {"forty", "forties"},
    {"fifty", "fifties"},
    {"sixty", "sixties"},
    {"seventy", "seventies"},
    {"eighty", "eighties"},
    {"ninety", "nineties"},
    {"hundred", "hundreds"},
    {"thousand", "thousands"},
}};

std::string words(std::uint32_t n) {
    return number_to_words(n);
}

// The last two digits of a year: "oh five" below ten.
std::string yearTail(std::uint32_t r) {
    // Callers handle a remainder of zero first; here it would come out as "oh zero".
    return r >= 10 ? words(r) : "oh " + words(r);
}

// Reads "1980s", "80s", "'80s" and "1980 s" by reducing them to the bare digits, wording those and
// making the last word plural.
std::optional<std::string> parseDecade(std::string_view t) {
    std::string candidate(t);
    // Joins a detached "s" so that "1980 s" continues as "1980s".
    if (t.size() >= 2 && t.ends_with(" s")) candidate = std::string(t.substr(0, t.size() - 2)) + "s";
    if (candidate.size() <= 1 || candidate.back() != 's') return std::nullopt;
    // This view points into candidate, which must stay alive and unchanged while digits is in use.
    std::string_view digits(candidate);
    digits.remove_suffix(1);
    if (!digits.empty() && digits.front() == '\'') digits.remove_prefix(1);
    if (!vori::en::allDigits(digits)) return std::nullopt;
    const std::optional<std::uint32_t> value = vori::en::parseU32(digits);
    if (!value) return std::nullopt;
    if (digits.size() == 2) {
        // Two digits must be a multiple of ten: 80 gives "eighty", then "eighties", while 85 is
        // declined.
        if (*value % 10 != 0) return std::nullopt;
        return pluralize_decade_word(words(*value));
    }
    if (digits.size() == 4) {
        // The lower bound rejects four digits with a leading zero, such as "0980s".
        if (*value < 1000 || *value % 10 != 0) return std::nullopt;
        const std::string reading = verbalize_year(*value);
        // The split words are views into reading, so it has to be a named variable. Just the last
        // word changes: 1980 is "nineteen eighty" and becomes "nineteen eighties".
        std::vector<std::string> out;
        for (std::string_view word : vori::en::split(reading, " ")) out.emplace_back(word);
        const std::optional<std::string> plural = pluralize_decade_word(out.back());
        if (!plural) return std::nullopt;
        out.back() = *plural;
        return vori::en::join(out, " ");
    }
    return std::nullopt;
}

// The quarter number must stand before the letter: "1q24" splits into 1 and "24" and gives "the
// first quarter of twenty four". "Q3 2024" has nothing before the letter and is declined.
std::optional<std::string> parseQuarter(std::string_view t) {
    const std::size_t q = t.find_first_of("Qq");
    if (q == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> quarter = vori::en::parseU32(vori::en::trim(t.substr(0, q)));
    if (!quarter || *quarter < 1 || *quarter > 4) return std::nullopt;
    const std::string_view digits = vori::en::trim(t.substr(q + 1));
    if ((digits.size() != 2 && digits.size() != 4) || !vori::en::allDigits(digits)) return std::nullopt;
    // The unchecked dereference relies on the test above: at most four digits fit easily in 32
    // bits.
    return "the " + ordinal_word(*quarter) + " quarter of " + verbalize_year(*vori::en::parseU32(digits));
}

// Splits at the last space, so the era must be one token. Its dots are removed and its case raised
// before the comparison: "44 b.c." gives 44 and "BC".
std::optional<std::string> parseEra(std::string_view t) {
    const std::size_t space = t.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string era =
        vori::en::replaceAll(vori::en::asciiUpper(vori::en::trim(t.substr(space + 1))), ".", "");
    if (era != "AD" && era != "BC") return std::nullopt;
    const std::string_view number = vori::en::trim(t.substr(0, space));
    if (!vori::en::allDigits(number)) return std::nullopt;
    const std::optional<std::uint32_t> year = vori::en::parseU32(number);
    if (!year) return std::nullopt;
    return verbalize_year(*year) + " " + era;
}

// Accepts 1000 to 2099 except round hundreds, so "1999" and "2005" are years here but "1900" and
// "2000" are declined. With no other sign of a date present, this is the narrowest of the year
// checks.
std::optional<std::string> parseBareYear(std::string_view t) {
    if (t.size() != 4 || !vori::en::allDigits(t)) return std::nullopt;
    const std::uint32_t year = *vori::en::parseU32(t);
    if (year < 1000 || year > 2099 || year % 100 == 0) return std::nullopt;
    return verbalize_year(year);
}

}  // namespace

// Splits the year into y / 100 and y % 100 and words the two parts: 1987 is 19 and 87. The left
// part may exceed two digits, as in 10001, which is 100 and 1, "one hundred oh one".
std::string verbalize_year(std::uint32_t y) {
    if (y == 0) return "zero";
    if (y < 100) return words(y);
    const std::uint32_t r = y % 100;
    if (y < 1000) {
        if (r == 0) return words(y / 100) + " hundred";
        return words(y / 100) + " " + yearTail(r);
    }
    // Must come before the general split below, which would turn 2005 into "twenty oh five".
    if (r != 0 && y >= 2001 && y <= 2009) return "two thousand " + words(r);
    if (r != 0) return words(y / 100) + " " + yearTail(r);
    // The remainder is zero from here on: 1900 is "nineteen hundred", while 2000 divides by 1000
    // and is "two thousand".
    if (y % 1000 != 0) return words(y / 100) + " hundred";
    return words(y / 1000) + " thousand";
}

// Ignores case and surrounding blanks and returns the full lower-case name, so "Sept." becomes
// "september".
std::optional<std::string> parse_month(std::string_view text) {
    std::string key = vori::en::lowercase(vori::en::trim(text));
    if (key.empty()) return std::nullopt;
    const bool dotted = key.back() == '.';
    // Removes one full stop only; "jan.." keeps the other and matches no key.
    if (dotted) key.pop_back();
    for (const auto& [name, index] : kMonthKeys) {
        if (name != key) continue;
        // Only abbreviations may end with a full stop: "may." and "january." are not months.
        if (dotted && key == kMonths[index]) return std::nullopt;
        return std::string(kMonths[index]);
    }
    return std::nullopt;
}

std::optional<std::string> month_num_name(std::uint32_t n) {
    // Zero has to be excluded explicitly, since n - 1 is unsigned and would wrap to a huge index.
    if (n < 1 || n > 12) return std::nullopt;
    return std::string(kMonths[n - 1]);
}

// Numbers outside 1 to 31 fall back to plain number words instead of failing, so callers that need
// a real day must check the range first, as parse_day does.
std::string ordinal_word(std::uint32_t n) {
    if (n < 1 || n > 31) return number_to_words(n);
    return std::string(kDayOrdinals[n - 1]);
}

// Strips lower-case endings and then requires a number from 1 to 31. The ending is not matched to
// the number, and "5TH" is declined because of its capitals.
std::optional<std::uint32_t> parse_day(std::string_view text) {
    std::string_view day = vori::en::trim(text);
    for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
        while (day.ends_with(suffix)) day.remove_suffix(suffix.size());
    }
    if (!vori::en::allDigits(day)) return std::nullopt;
    const std::optional<std::uint32_t> value = vori::en::parseU32(day);
    if (!value || *value < 1 || *value > 31) return std::nullopt;
    return value;
}

// Does not trim, so callers pass a trimmed field. The length decides the reading: "05" is spelled
// "zero five", "24" is "twenty four", "2024" is worded as a year, and other lengths are declined.
std::optional<std::string> parse_year_field(std::string_view text) {
    if (!vori::en::allDigits(text)) return std::nullopt;
    if (text.size() == 2) {
        if (text.front() == '0') return spell_digits(text);
        return words(*vori::en::parseU32(text));
    }
    if (text.size() == 4) return verbalize_year(*vori::en::parseU32(text));
    return std::nullopt;
}

std::optional<std::string> pluralize_decade_word(std::string_view word) {
    for (const auto& [singular, plural] : kDecadePlurals) {
        if (singular == word) return std::string(plural);
    }
    return std::nullopt;
}

// Without a year the base is returned alone and comma has no effect.
std::string with_year(std::string_view base, const std::optional<std::string>& year, bool comma) {
    if (!year) return std::string(base);
    return std::string(base) + (comma ? ", " : " ") + *year;
}

// Reads a month name and a day in either order, with an optional year last. The order is kept in
// the wording: "Jan 5" gives "january fifth", "5th Jan" gives "the fifth of january".
std::optional<std::string> parse_word_date(std::string_view text) {
    // The tokens in list are views into this copy, so it must outlive them.
    std::string copy(text);
    for (char& c : copy) {
        if (c == ',' || c == '-') c = ' ';
    }
    const std::vector<std::string_view> list = vori::en::splitWhitespace(copy);
    if (list.size() != 2 && list.size() != 3) return std::nullopt;
    std::optional<std::string> year;
    if (list.size() == 3) {
        std::string_view field = vori::en::trim(list[2]);
        while (!field.empty() && field.back() == '.') field.remove_suffix(1);
        // The year must have four digits here; a third token such as "24" declines the whole date.
        if (field.size() != 4 || !vori::en::allDigits(field)) return std::nullopt;
        year = verbalize_year(*vori::en::parseU32(field));
    }
    // Looks in text because the commas in copy are already spaces. "January 5, 2024" keeps its
    // comma in the reading, "Jan-05-2024" gets none.
    const bool comma = vori::en::contains(text, ',');
    if (std::optional<std::string> month = parse_month(list[0])) {
        const std::optional<std::uint32_t> day = parse_day(list[1]);
        if (!day) return std::nullopt;
        return with_year(*month + " " + ordinal_word(*day), year, comma);
    }
    const std::optional<std::uint32_t> day = parse_day(list[0]);
    const std::optional<std::string> month = parse_month(list[1]);
    if (!day || !month) return std::nullopt;
    return with_year("the " + ordinal_word(*day) + " of " + *month, year, comma);
}

// Picks the first separator that occurs exactly twice, trying slash, hyphen and full stop in that
// order. Two separators make three fields, which the fixed indexes below depend on.
std::optional<std::string> parse_numeric_date(std::string_view text) {
    std::string_view separator;
    if (vori::en::countOf(text, '/') == 2) {
        separator = "/";
    } else if (vori::en::countOf(text, '-') == 2) {
        separator = "-";
    } else if (vori::en::countOf(text, '.') == 2) {
        separator = ".";
    } else {
        return std::nullopt;
    }
    const std::vector<std::string_view> fields = trimmed_pieces(text, separator);

    if (std::optional<std::string> month = parse_month(fields[0])) {
        const std::optional<std::uint32_t> day = parse_day(fields[1]);
        const std::optional<std::string> year = parse_year_field(fields[2]);
        if (!day || !year) return std::nullopt;
        return *month + " " + ordinal_word(*day) + " " + *year;
    }
    // Four characters in front mean year, month, day. Month names were tried above, so
    // "Sept/9/2024" does not end up here.
    if (fields[0].size() == 4) {
        const std::optional<std::uint32_t> year = vori::en::parseU32(fields[0]);
        const std::optional<std::uint32_t> monthNumber = vori::en::parseU32(fields[1]);
        const std::optional<std::uint32_t> day = parse_day(fields[2]);
        if (!year || !monthNumber || !day) return std::nullopt;
        const std::optional<std::string> month = month_num_name(*monthNumber);
        if (!month) return std::nullopt;
        return *month + " " + ordinal_word(*day) + " " + verbalize_year(*year);
    }
    const std::optional<std::string> year = parse_year_field(fields[2]);
    const std::optional<std::uint32_t> a = vori::en::parseU32(fields[0]);
    const std::optional<std::uint32_t> b = vori::en::parseU32(fields[1]);
    if (!year || !a || !b) return std::nullopt;
    // A first number above 12 cannot be a month, so 25/12/2024 is read day first. A zero second
    // number skips this branch and is declined by the range check below.
    if (*a >= 13 && *b != 0) {
        if (*a > 31 || *b > 12) return std::nullopt;
        return "the " + ordinal_word(*a) + " of " + *month_num_name(*b) + " " + *year;
    }
    // Otherwise the month comes first: "05.06.2024" is "may sixth". These bounds also keep both
    // month_num_name dereferences valid.
    if (*a < 1 || *a > 12 || *b < 1 || *b > 31) return std::nullopt;
    return *month_num_name(*a) + " " + ordinal_word(*b) + " " + *year;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view t = vori::en::trim(span);
    if (std::optional<std::string> decade = parseDecade(t)) return decade;
    if (t.size() >= 4 && t.starts_with("the ")) {
        // Keeps the result only if it is worded day first. "the 5th January" passes; "the January
        // 5" gives "january fifth", is dropped here, and fails again below with "the" as a token.
        if (std::optional<std::string> date = parse_word_date(t.substr(4));
            date && date->starts_with("the ")) {
            return date;
        }
    }
    if (std::optional<std::string> date = parse_word_date(t)) return date;
    if (std::optional<std::string> date = parse_numeric_date(t)) return date;
    if (std::optional<std::string> quarter = parseQuarter(t)) return quarter;
    if (std::optional<std::string> era = parseEra(t)) return era;
    // Comes last because it accepts a plain four-digit number with nothing else to mark it as a
    // date.
    return parseBareYear(t);
}

}  // namespace vori::tn::en::date
