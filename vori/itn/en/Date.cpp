/*
 * Turns a spoken English date into its written form, or gives no value when the words fit none of
 * the known shapes. The span is trimmed, lower-cased and split once, then offered in turn to the
 * quarter, era, decade, "the ... of month", month-first and bare-year readings; the first to
 * succeed wins, so their order is part of the result. Quarters, dates and bare years share one
 * year reader, which expects lower-case text and builds on the plain cardinal reader. Nothing is
 * kept between calls.
 */
#include "vori/itn/en/Date.h"

#include "vori/itn/en/Cardinal.h"
#include "vori/itn/en/Ordinal.h"

#include <array>
#include <vector>

namespace vori::itn::en::date {

using vori::en::Int128;

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};

struct Labelled {
    std::string_view text;
    std::string_view label;
};

// The closing space in each key makes the remainder start directly at the year.
constexpr std::array<Labelled, 4> kQuarters = {{{"first quarter of ", "Q1"},
                                                {"second quarter of ", "Q2"},
                                                {"third quarter of ", "Q3"},
                                                {"fourth quarter of ", "Q4"}}};

// The leading space makes the era a word of its own; without it a word such as "nomad" would end
// in an era.
constexpr std::array<Labelled, 4> kEras = {{{" b c", "BC"}, {" bc", "BC"}, {" a d", "AD"}, {" ad", "AD"}}};

struct Valued {
    std::string_view word;
    std::int64_t value;
};

constexpr std::array<Valued, 8> kDecades = {{{"twenties", 20},
                                             {"thirties", 30},
                                             {"forties", 40},
                                             {"fifties", 50},
                                             {"sixties", 60},
                                             {"seventies", 70},
                                             {"eighties", 80},
                                             {"nineties", 90}}};

// These are counts of centuries, written as text in front of the decade. "twenty one" can be a
// single entry because the whole text before the decade is compared, not just one word.
constexpr std::array<Valued, 12> kDecadeCenturies = {{{"ten", 10},
                                                      {"eleven", 11},
                                                      {"twelve", 12},
                                                      {"thirteen", 13},
                                                      {"fourteen", 14},
                                                      {"fifteen", 15},
                                                      {"sixteen", 16},
                                                      {"seventeen", 17},
                                                      {"eighteen", 18},
                                                      {"nineteen", 19},
                                                      {"twenty", 20},
                                                      {"twenty one", 21}}};

// Unlike the decade table, these values are already multiplied by 100, ready for the second half
// to be added. "ten" is absent, so "ten fifty" is not read as a year in halves.
constexpr std::array<Valued, 10> kYearCenturies = {{{"eleven", 1100},
                                                    {"twelve", 1200},
                                                    {"thirteen", 1300},
                                                    {"fourteen", 1400},
                                                    {"fifteen", 1500},
                                                    {"sixteen", 1600},
                                                    {"seventeen", 1700},
                                                    {"eighteen", 1800},
                                                    {"nineteen", 1900},
                                                    {"twenty", 2000}}};

// Holds the same ten words as the year century table. A century added only there would work after
// a month but would not pass the bare-year check.
constexpr std::array<std::string_view, 10> kYearFirstWords = {"eleven",   "twelve",  "twenty",  "thirteen",
                                                              "fourteen", "fifteen", "sixteen", "seventeen",
                                                              "eighteen", "nineteen"};

// Second words that make a two-word phrase look like a year. Single digits are left out, so
// "twenty five" stays an ordinary number, and so is "hundred", so "nineteen hundred" alone is not
// taken as a date.
constexpr std::array<std::string_view, 18> kYearSecondWords = {
    "ten",      "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
    "nineteen", "twenty", "thirty", "forty",    "fifty",    "sixty",   "seventy", "eighty",    "ninety"};

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& list, std::string_view word) {
    for (std::string_view entry : list) {
        if (entry == word) return true;
    }
    return false;
}

// Uses the plain reader, which refuses "nineteen ninety nine"; callers that want such a year have
// to split it into halves themselves.
std::optional<std::int64_t> readNumber(std::string_view words) {
    return vori::en::toInt64(cardinal::words_to_number(words));
}

// Whether the words from `from` on are two or more digit words, which the number reader takes
// digit by digit ("five six" 56).
bool isDigitRun(const std::vector<std::string_view>& words, std::size_t from) {
    // Adding to `from` instead of subtracting from the size keeps the unsigned arithmetic from
    // wrapping on short lists. A single digit word is not a run, so the "nine" in a longer phrase
    // does no harm.
    if (words.size() < from + 2) return false;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!cardinal::single_digit_char(words[i])) return false;
    }
    return true;
}

// Takes the words from `from` up to but not including `to`; callers must keep from <= to <=
// words.size(). Single spaces replace whatever white space was between the words, which the prefix
// checks on the joined text rely on.
std::string joinWords(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    return vori::en::join(std::vector<std::string_view>(words.begin() + static_cast<std::ptrdiff_t>(from),
                                                        words.begin() + static_cast<std::ptrdiff_t>(to)),
                          " ");
}

std::string decimal(std::int64_t value) {
    return vori::en::toDecimal(static_cast<Int128>(value));
}

// The first word of the written span that lower-cases to the month name keeps its capitals.
std::string writtenMonth(const std::vector<std::string_view>& writtenWords, std::string_view month) {
    for (std::string_view word : writtenWords) {
        if (vori::en::lowercase(word) == month) return std::string(word);
    }
    // With no match among the written words, the lower-case name is used.
    return std::string(month);
}

std::optional<std::string> parseQuarter(std::string_view text) {
    // The shortest key has 17 characters, so a text of 16 or fewer cannot match.
    if (text.size() <= 16) return std::nullopt;
    for (const Labelled& quarter : kQuarters) {
        if (!text.starts_with(quarter.text)) continue;
        // "third quarter of twenty twenty" leaves "twenty twenty", which reads as 2020 and gives
        // "Q3 2020". If the remainder is no year, the later readings in `parse` still get their
        // turn.
        const std::optional<std::int64_t> year = parse_year_number(text.substr(quarter.text.size()));
        if (!year) return std::nullopt;
        return std::string(quarter.label) + " " + decimal(*year);
    }
    return std::nullopt;
}

std::optional<std::string> parseEra(std::string_view text) {
    for (const Labelled& era : kEras) {
        if (!text.ends_with(era.text)) continue;
        const std::string_view numberText = vori::en::trim(text.substr(0, text.size() - era.text.size()));
        const std::vector<std::string_view> words = vori::en::splitWhitespace(numberText);
        // The number as spoken wins ("forty four b c" is 44 BC); only words that are no number
        // together are read as a year in two halves ("nineteen ninety nine a d").
        std::optional<std::int64_t> year = readNumber(numberText);
        // Digits said one by one make no second half ("twenty five six a d" is not 2056 AD),
        // except the "oh" and the one digit of "twelve oh five".
        const bool ohDigit = words.size() == 3 && (words[1] == "oh" || words[1] == "o");
        // Runs only when the whole phrase is no number. For "nineteen ninety nine a d" the halves
        // are 19 and 99, giving 19 * 100 + 99 = 1999.
        if (!year && words.size() >= 2 && (ohDigit || !isDigitRun(words, 1))) {
            const std::optional<std::int64_t> first = readNumber(words[0]);
            const std::optional<std::int64_t> others = readNumber(joinWords(words, 1, words.size()));
            // The bounds keep each half to two digits, so the result is at most 9999 and a second
            // half with "hundred" in it cannot spill into the century.
            if (first && *first >= 1 && *first <= 99 && others && *others >= 0 && *others <= 99) {
                year = *first * 100 + *others;
            }
        }
        if (!year) return std::nullopt;
        // The era follows the digits without a space, as in "44BC".
        return decimal(*year) + std::string(era.label);
    }
    return std::nullopt;
}

std::optional<std::string> parseDecade(std::string_view text) {
    for (const Valued& decade : kDecades) {
        if (!text.ends_with(decade.word)) continue;
        const std::string_view before = vori::en::trim(text.substr(0, text.size() - decade.word.size()));
        // A decade with nothing before it keeps two digits: "eighties" becomes "80s".
        if (before.empty()) return decimal(decade.value) + "s";
        for (const Valued& century : kDecadeCenturies) {
            // Text is joined here, not numbers added: "nineteen eighties" is "19" + "80" + "s".
            // Both parts have exactly two digits, so no padding is needed.
            if (century.word == before) return decimal(century.value) + decimal(decade.value) + "s";
        }
        // Other words before the decade, such as "the eighties", are refused instead of being
        // dropped.
        return std::nullopt;
    }
    return std::nullopt;
}

// Handles day-first dates and writes them as day, month, year, without "the" and "of". The text is
// lower-case for matching, while `written` holds the words as they came in, so that "May" keeps
// its capital.
std::optional<std::string> parseOrdinalOfMonth(std::string_view text,
                                               const std::vector<std::string_view>& written) {
    if (!text.starts_with("the ")) return std::nullopt;
    const std::string_view rest = text.substr(4);
    const std::size_t of = rest.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> ordinal = ordinal::parse(rest.substr(0, of));
    if (!ordinal) return std::nullopt;
    // Skips the four characters of " of ". The word right after it must be a month, and whatever
    // follows that must be a year as a whole, or the reading fails.
    const std::vector<std::string_view> words = vori::en::splitWhitespace(rest.substr(of + 4));
    if (words.empty() || !find_month(words[0])) return std::nullopt;
    const std::string day = parse_day_of_month(*ordinal);
    const std::string month = writtenMonth(written, words[0]);
    if (words.size() == 1) return day + " " + month;
    const std::optional<std::int64_t> year = parse_year_number(joinWords(words, 1, words.size()));
    if (!year) return std::nullopt;
    return day + " " + month + " " + decimal(*year);
}

std::optional<std::string> parseMonthAndDay(const std::vector<std::string_view>& words,
                                            std::string_view month) {
    // The number of words after the month. The caller must pass at least two words: an empty list
    // would wrap this count, and a lone month would leave no words[1] to read below.
    const std::size_t after = words.size() - 1;
    // Tries one, two, then three words as the ordinal, so that a day of several words such as
    // "twenty first" can be taken whole. When the words left over are no year, a longer ordinal is
    // tried before giving up.
    for (std::size_t k = 1; k <= 3 && k <= after; ++k) {
        const std::optional<std::string> ordinal = ordinal::parse(joinWords(words, 1, 1 + k));
        if (!ordinal) continue;
        const std::string day = parse_day_of_month(*ordinal);
        if (1 + k == words.size()) return std::string(month) + " " + day;
        if (const std::optional<std::int64_t> year =
                parse_year_number(joinWords(words, 1 + k, words.size()))) {
            return std::string(month) + " " + day + " " + decimal(*year);
        }
    }
    // No ordinal worked, so a plain number is tried, from one word only: "may five twenty twenty"
    // gives day 5 and leaves "twenty twenty" for the year, hence "may 5 2020".
    const std::optional<std::int64_t> day = readNumber(words[1]);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    if (words.size() == 2) return std::string(month) + " " + decimal(*day);
    const std::optional<std::int64_t> year = parse_year_number(joinWords(words, 2, words.size()));
    if (!year) return std::nullopt;
    return std::string(month) + " " + decimal(*day) + " " + decimal(*year);
}

// Decides first whether the words look like a year at all, because the year reader accepts any
// number from 100 to 9999. Without this check "five hundred" would be taken as the year 500.
std::optional<std::string> parseYearAlone(std::string_view text, const std::vector<std::string_view>& words) {
    bool yearLike = false;
    if (text.size() > 11 && (text.starts_with("two thousand") || text.starts_with("one thousand"))) {
        yearLike = true;
    } else if (words.size() == 2 && isIn(kYearFirstWords, words[0]) && isIn(kYearSecondWords, words[1])) {
        yearLike = true;
    } else if (words.size() >= 3 && isIn(kYearFirstWords, words[0])) {
        yearLike = true;
    }
    if (!yearLike) return std::nullopt;
    // With three or more words only the first was checked, so the year reader still has the last
    // word: "nineteen oh five" passes as 1905, "nineteen oh five six" does not.
    const std::optional<std::int64_t> year = parse_year_number(text);
    if (!year) return std::nullopt;
    return decimal(*year);
}

}  // namespace

// Compares exactly, so the word must already be lower-case.
bool find_month(std::string_view word) {
    return isIn(kMonths, word);
}

// Keeps the digits and drops the ending, so "21st" gives "21". An ordinal without digits gives an
// empty string.
std::string parse_day_of_month(std::string_view ordinal) {
    std::string digits;
    for (char c : ordinal) {
        if (vori::en::isAsciiDigit(c)) digits.push_back(c);
    }
    return digits;
}

// Expects lower-case text. Years in thousands come first, then a century word with its second
// half, and last the whole text as one number. The first two matter because the plain reader alone
// refuses forms like "twenty twenty".
std::optional<std::int64_t> parse_year_number(std::string_view text) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(text);
    if (words.empty()) return std::nullopt;
    if (text.size() >= 12 && text.starts_with("two thousand")) {
        std::string_view rest = vori::en::trim(text.substr(12));
        while (rest.starts_with("and ")) rest = vori::en::trim(rest.substr(4));
        if (rest.empty()) return 2000;
        // The rest of a year is below a thousand: "two thousand million" is no year 1002000.
        const std::optional<std::int64_t> v = readNumber(rest);
        if (!v || *v >= 1000) return std::nullopt;
        return 2000 + *v;
    }
    if (text.size() >= 12 && text.starts_with("one thousand")) {
        const std::string_view rest = vori::en::trim(text.substr(12));
        if (rest.empty()) return 1000;
        const std::optional<std::int64_t> v = readNumber(rest);
        // "one thousand nine hundred" is 1000 + 900; a remainder of a thousand or more would
        // change the leading digit, so it is refused.
        if (!v || *v >= 1000) return std::nullopt;
        return 1000 + *v;
    }
    if (words.size() >= 2) {
        for (const Valued& century : kYearCenturies) {
            if (century.word != words[0]) continue;
            const std::string others = joinWords(words, 1, words.size());
            // The "oh" stands for the tens digit, so one digit word follows it: "nineteen oh five"
            // is 1905, while "nineteen oh five six" is no year (not 1956).
            if (others.starts_with("oh ") || others.starts_with("o ")) {
                // Cutting after the first space removes "oh" and "o" alike, whatever their length.
                const std::optional<std::int64_t> v = readNumber(others.substr(others.find(' ') + 1));
                if (!v || *v > 9) return std::nullopt;
                return century.value + *v;
            }
            // The second half of a year is two digits said as one number ("nineteen ninety nine",
            // "twenty twenty"); a single digit needs its "oh", so "twenty five" is no year, and
            // digits said one by one are none either ("twenty five six" is 25 and 6, not 2056).
            if (!isDigitRun(words, 1)) {
                if (const std::optional<std::int64_t> v = readNumber(others); v && *v >= 10 && *v < 100) {
                    return century.value + *v;
                }
            }
            // Leaves the century loop for the whole-number reading. "nineteen hundred five" needs
            // this: its second half, "hundred five", is 105 and out of range, but the whole phrase
            // reads as 1905.
            break;
        }
    }
    const std::optional<std::int64_t> year = readNumber(text);
    // The lower bound also separates days from years: "may five" is tried as month and year first,
    // and only because 5 is refused here does it go on to be read as a day.
    if (!year || *year < 100 || *year > 9999) return std::nullopt;
    return year;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view written = vori::en::trim(span);
    // This string owns the characters that `text` and `words` point into, so it must live until
    // the end of the function and must not be changed.
    const std::string lower = vori::en::lowercase(written);
    const std::string_view text = lower;
    const std::vector<std::string_view> words = vori::en::splitWhitespace(text);
    const std::vector<std::string_view> writtenWords = vori::en::splitWhitespace(written);
    // The later code reads words[0], so blank input has to leave here.
    if (words.empty()) return std::nullopt;

    if (std::optional<std::string> quarter = parseQuarter(text)) return quarter;
    if (std::optional<std::string> era = parseEra(text)) return era;
    if (std::optional<std::string> decade = parseDecade(text)) return decade;
    if (std::optional<std::string> date = parseOrdinalOfMonth(text, writtenWords)) return date;

    if (words.size() >= 2 && find_month(words[0])) {
        // Takes the month as it was written, capitals included, provided both splits have the same
        // number of words and so the first ones correspond.
        const std::string month =
            writtenWords.size() == words.size() ? std::string(writtenWords[0]) : std::string(words[0]);
        if (const std::optional<std::int64_t> year = parse_year_number(joinWords(words, 1, words.size()))) {
            return month + " " + decimal(*year);
        }
        if (std::optional<std::string> date = parseMonthAndDay(words, month)) return date;
    }
    // A phrase that starts with a month and failed above ends here without a value, since no month
    // is among the words that can begin a bare year.
    return parseYearAlone(text, words);
}

}  // namespace vori::itn::en::date
