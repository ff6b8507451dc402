/*
 * Reads English number words into 128-bit values and gives nothing when the words form no number
 * or a checked step overflows. Both readers turn away texts by their first word, then lower and
 * split the text, drop "a" and "and" where grammar allows them, and read two or more digit words
 * digit by digit. Other words go to the grammatical reading; the aviation reader first tries to
 * string groups together when no scale word is present. parse_with_reading puts the sign and the
 * written form around whichever reader it is given.
 */
#include "vori/itn/en/Cardinal.h"

#include <algorithm>
#include <unordered_map>

#include "platform/foundation/CompilerWarnings.h"

namespace vori::itn::en::cardinal {

using vori::en::Int128;

namespace {

using ValueTable = std::unordered_map<std::string_view, Int128>;

// Built once, on the first call. The keys are views of string literals, which live as long as the
// program; a key made from a temporary string would dangle.
const ValueTable& ones() {
    static const ValueTable kTable = {{"zero", 0},     {"one", 1},        {"two", 2},       {"three", 3},
                                      {"four", 4},     {"five", 5},       {"six", 6},       {"seven", 7},
                                      {"eight", 8},    {"nine", 9},       {"ten", 10},      {"eleven", 11},
                                      {"twelve", 12},  {"thirteen", 13},  {"fourteen", 14}, {"fifteen", 15},
                                      {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}};
    return kTable;
}

const ValueTable& tens() {
    static const ValueTable kTable = {{"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
                                      {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
    return kTable;
}

constexpr Int128 pow10(int exponent) {
    Int128 value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

// "hundred" is listed so that isScale accepts it in the checks on "a" and "and", though
// generalReading handles it by a rule of its own.
const ValueTable& scales() {
    static const ValueTable kTable = {{"hundred", 100},           {"thousand", 1000},
                                      {"million", pow10(6)},      {"billion", pow10(9)},
                                      {"trillion", pow10(12)},    {"quadrillion", pow10(15)},
                                      {"quintillion", pow10(18)}, {"sextillion", pow10(21)},
                                      {"lakh", 100000},           {"crore", 10000000}};
    return kTable;
}

std::optional<Int128> lookup(const ValueTable& table, std::string_view word) {
    const auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool isScale(std::string_view word) {
    return scales().count(word) != 0;
}

// Whether the first word of the text may start a number: every word of one is a number word, "a",
// "and", "o" or "oh". The taggers try the readers on many texts that start with another word, which
// this decides before the whole text is lowered and split. A first word that is not plain ASCII is
// left to the readers.
bool mayStartNumber(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || (text[begin] >= '\t' && text[begin] <= '\r')))
        ++begin;
    std::string first;
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        // A hyphen ends the word, as prepare reads it as a space: "twenty-five" is judged by
        // "twenty".
        if (c == ' ' || (c >= '\t' && c <= '\r') || c == '-') break;
        if (static_cast<unsigned char>(c) >= 0x80) return true;
        first.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // Nothing was collected, as in an empty text or one that starts with a hyphen; the full
    // reading decides.
    if (first.empty()) return true;
    return first == "a" || first == "and" || single_digit_char(first) || ones().count(first) != 0 ||
           tens().count(first) != 0 || isScale(first);
}

// Lower-cased words of the text, with "-" read as a space.
struct WordList {
    std::string storage;
    std::vector<std::string_view> words;
};

WordList prepare(std::string_view text) {
    WordList list;
    list.storage = vori::en::lowercase(text);
    std::replace(list.storage.begin(), list.storage.end(), '-', ' ');
    list.words = vori::en::splitWhitespace(list.storage);
    return list;
}

// The checks both readers share; on success the number words (without "a" and "and") and whether
// any word was dropped.
struct NumberWords {
    std::vector<std::string_view> words;
    bool dropped = false;
};

std::optional<NumberWords> numberWords(const std::vector<std::string_view>& words) {
    if (words.empty()) return std::nullopt;
    // "a" and "and" need a word after them, and "and" needs one before it too.
    if (words.front() == "and" || words.back() == "a" || words.back() == "and") return std::nullopt;
    if (!article_only_before_scale(words)) return std::nullopt;
    for (std::size_t i = 1; i < words.size(); ++i) {
        // "one hundred and five" passes, "twenty and five" does not.
        if (words[i] == "and" && !isScale(words[i - 1])) return std::nullopt;
    }
    NumberWords out;
    for (std::string_view word : words) {
        if (word == "a" || word == "and") {
            out.dropped = true;
        } else {
            out.words.push_back(word);
        }
    }
    if (out.words.empty()) return std::nullopt;
    return out;
}

bool allDigitWords(const std::vector<std::string_view>& words) {
    return std::all_of(words.begin(), words.end(),
                       [](std::string_view w) { return single_digit_char(w).has_value(); });
}

// Needs digit words throughout, since the result of single_digit_char is used unchecked; callers
// test allDigitWords first. "one two three" becomes "123". The result is a value, so zeros at the
// front are not kept.
std::optional<Int128> readDigitWords(const std::vector<std::string_view>& words) {
    std::string digits;
    for (std::string_view word : words) digits.push_back(*single_digit_char(word));
    return vori::en::parseI128(digits);
}

bool checkedMul(Int128 a, Int128 b, Int128& out) {
    // The builtin returns true on overflow, hence the negation. out is then the wrapped result, so
    // callers must give up on false.
    return !__builtin_mul_overflow(a, b, &out);
}
bool checkedAdd(Int128 a, Int128 b, Int128& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// The hundreds of a spoken year: "nineteen" or "twenty" before "hundred".
std::optional<Int128> yearHundreds(std::string_view word) {
    if (const std::optional<Int128> value = lookup(ones(), word); value && *value >= 11 && *value <= 19)
        return value;
    return lookup(tens(), word);
}

// current is the open group below the next scale word, total what scale words have closed. "two
// million three thousand" closes 2 000 000, then adds 3 * 1000, because the second scale is
// smaller.
std::optional<Int128> generalReading(const std::vector<std::string_view>& words) {
    enum class Kind { None, Ones, Tens, Scale };
    Int128 total = 0;
    Int128 current = 0;
    Int128 largestScale = 0;
    Kind previous = Kind::None;
    for (std::string_view word : words) {
        // "hundred" also counts as Scale here, so tens and teens may follow it.
        const bool atGroupStart = previous == Kind::None || previous == Kind::Scale;
        if (const std::optional<Int128> value = lookup(ones(), word)) {
            // "twenty eleven" is no number in this reading, while "hundred eleven" is 111.
            if (*value >= 10 && !atGroupStart) return std::nullopt;
            // Teens are stored as Ones too, so this refuses "eleven five" as well as "five six".
            if (*value <= 9 && previous == Kind::Ones) return std::nullopt;
            current += *value;
            previous = Kind::Ones;
        } else if (const std::optional<Int128> value = lookup(tens(), word)) {
            if (!atGroupStart) return std::nullopt;
            current += *value;
            previous = Kind::Tens;
        } else if (word == "hundred") {
            // Must be tested before the table of scales, which also holds "hundred". Unlike the
            // larger scales it keeps its product in current, so "two hundred thousand" multiplies
            // 200 by 1000. A group above 99, as in "two hundred hundred", is refused.
            if (current > 99) return std::nullopt;
            current = std::max<Int128>(current, 1) * 100;
            previous = Kind::Scale;
        } else if (const std::optional<Int128> scale = lookup(scales(), word)) {
            if (total > 0 && (*scale > largestScale || (current == 0 && previous == Kind::Scale))) {
                // A larger scale after a smaller one, or a scale right after a scale, multiplies
                // everything before it: "five thousand crore", "one thousand two hundred crore",
                // "a thousand million", "thousand thousand".
                if (!checkedAdd(total, current, total) || !checkedMul(total, *scale, total))
                    return std::nullopt;
            } else {
                Int128 group = 0;
                // A scale with no number before it counts once, so "thousand" is 1000.
                if (!checkedMul(std::max<Int128>(current, 1), *scale, group) ||
                    !checkedAdd(total, group, total)) {
                    return std::nullopt;
                }
            }
            largestScale = std::max(largestScale, *scale);
            current = 0;
            previous = Kind::Scale;
        } else {
            return std::nullopt;
        }
    }
    Int128 result = 0;
    if (!checkedAdd(total, current, result)) return std::nullopt;
    return result;
}

}  // namespace

// Expects a lower-case word. "o" and "oh" are known here but not in ones(), so they count when
// digits are read one by one and not in the general reading.
std::optional<char> single_digit_char(std::string_view word) {
    if (word == "o" || word == "oh" || word == "zero") return '0';
    static constexpr std::string_view kDigits[] = {"one", "two",   "three", "four", "five",
                                                   "six", "seven", "eight", "nine"};
    for (std::size_t i = 0; i < 9; ++i) {
        if (kDigits[i] == word) return static_cast<char>('1' + i);
    }
    return std::nullopt;
}

std::optional<Int128> scale_value(std::string_view word) {
    return lookup(scales(), word);
}

// "a hundred" passes; "a five", a lone "a" and "two a hundred" do not. No words at all pass, so
// numberWords tests for that first.
bool article_only_before_scale(const std::vector<std::string_view>& words) {
    if (words.empty()) return true;
    if (words.size() == 1) return words.front() != "a";
    if (words.front() == "a" && !isScale(words[1])) return false;
    return std::none_of(words.begin() + 1, words.end(), [](std::string_view w) { return w == "a"; });
}

// Expects the words without "a" and "and", so "nineteen hundred and five" arrives here as three
// words.
std::optional<Int128> grammatical_words_to_number(const std::vector<std::string_view>& words) {
    if (words.size() == 2 && words[1] == "hundred") {
        if (const std::optional<Int128> hundreds = yearHundreds(words[0])) return *hundreds * 100;
    }
    if (words.size() > 2 && words[1] == "hundred") {
        if (const std::optional<Int128> hundreds = yearHundreds(words[0])) {
            // The rest goes through words_to_number, which also takes digit words such as "oh
            // five". The recursion ends because the rest is two words shorter. In "nineteen
            // hundred forty five thousand" the rest is 45 000, so the general reading takes over:
            // 1945 * 1000.
            std::vector<std::string_view> rest(words.begin() + 2, words.end());
            // Only a year-like remainder below one hundred joins the hundreds ("nineteen hundred five"
            // 1905); "fifteen hundred thousand" is one and a half million, read by the general rule.
            const std::optional<Int128> remainder = words_to_number(vori::en::join(rest, " "));
            if (remainder && *remainder >= 0 && *remainder < 100) return *hundreds * 100 + *remainder;
        }
    }
    return generalReading(words);
}

std::optional<Int128> words_to_number(std::string_view text) {
    if (!mayStartNumber(text)) return std::nullopt;
    // The number words below are views into this list, so it has to stay alive until the value is
    // read.
    const WordList list = prepare(text);
    const std::optional<NumberWords> number = numberWords(list.words);
    if (!number) return std::nullopt;
    // A single digit word goes on to the grammatical reading: "five" gives 5 there, but a lone
    // "oh" gives nothing.
    if (number->words.size() >= 2 && !number->dropped && allDigitWords(number->words)) {
        return readDigitWords(number->words);
    }
    return grammatical_words_to_number(number->words);
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
    if (!mayStartNumber(text)) return std::nullopt;
    const WordList list = prepare(text);
    const std::optional<NumberWords> number = numberWords(list.words);
    if (!number) return std::nullopt;
    const std::vector<std::string_view>& words = number->words;
    if (words.size() >= 2 && !number->dropped && allDigitWords(words)) return readDigitWords(words);
    // A scale word means the number was said in full, so its parts must be added and not strung
    // together.
    if (std::any_of(words.begin(), words.end(), isScale)) return grammatical_words_to_number(words);

    std::vector<Int128> groups;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (const std::optional<Int128> ten = lookup(tens(), words[i])) {
            const std::optional<Int128> unit =
                i + 1 < words.size() ? lookup(ones(), words[i + 1]) : std::nullopt;
            // Joins 1 to 9 to the tens before it. A zero or a teen starts its own group: "twenty
            // ten" makes 20 and 10, read as 2010.
            if (unit && *unit >= 1 && *unit <= 9) {
                groups.push_back(*ten + *unit);
                ++i;
            } else {
                groups.push_back(*ten);
            }
        } else if (const std::optional<Int128> one = lookup(ones(), words[i])) {
            groups.push_back(*one);
        } else {
            // Reached by a word in neither table, such as "oh" in "twenty oh five".
            return grammatical_words_to_number(words);
        }
    }
    // One group is an ordinary number: "twenty five" is 25 by either path.
    if (groups.size() < 2) return grammatical_words_to_number(words);
    std::string digits;
    // Groups are set side by side, not added: "one twenty three" makes 1 and 23, so 123.
    for (Int128 group : groups) digits += vori::en::toDecimal(group);
    return vori::en::parseI128(digits);
}

std::optional<std::string> parse_with_reading(std::string_view span, NumberReader reader) {
    const std::string_view trimmed = vori::en::trim(span);
    const std::string lower = vori::en::lowercase(trimmed);
    // Returned as spoken, casing included, and not as "0".
    if (lower == "zero") return std::string(trimmed);
    if (!trimmed.empty() && lower == "twelve" && !vori::en::contains(trimmed, ' ')) {
        std::size_t pos = 0;
        // "Twelve" with a capital is kept as a word, while "twelve" goes on to the reader and
        // becomes a number.
        if (vori::en::isUppercaseLetter(vori::en::decodeNext(trimmed, pos))) return std::string(trimmed);
    }
    // A view into lower, which keeps the letters alive while the prefix is cut off and the reader
    // runs.
    std::string_view text = lower;
    bool negative = false;
    // The prefix includes its space, so "minus" alone is not taken for a sign. On a shorter text
    // substr gives what there is and the comparison fails.
    if (text.substr(0, 6) == "minus ") {
        negative = true;
        text.remove_prefix(6);
    } else if (text.size() >= 9 && text.substr(0, 9) == "negative ") {
        negative = true;
        text.remove_prefix(9);
    }
    const std::optional<Int128> value = reader(text);
    if (!value) return std::nullopt;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return (negative ? "-" : "") + vori::en::toDecimal(*value);
    VOXTIL_GCC12_WARNINGS_END
}

}  // namespace vori::itn::en::cardinal
