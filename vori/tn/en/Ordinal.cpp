/*
 * Turns cardinal words into ordinals and reads written ordinals such as a number with "st" or
 * "th". Parsing strips the suffix and the commas, converts the digits, then compares the suffix
 * with the one the value calls for. When they match, the number is spelled as a cardinal and its
 * last word is swapped through a lookup table; otherwise the number and the suffix letters are put
 * out side by side.
 */
#include "vori/tn/en/Ordinal.h"

#include "vori/tn/en/NumberWords.h"
#include "vori/tn/en/TextUtil.h"

#include <array>
#include <utility>

namespace vori::tn::en::ordinal {

namespace {

// Only the last word of a number is looked up. Words left out take the plain "th" ending instead,
// which is how 0 becomes "zeroth".
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kOrdinalWords = {{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"four", "fourth"},
    {"five", "fifth"},
    {"six", "sixth"},
    {"seven", "seventh"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"ten", "tenth"},
    {"eleven", "eleventh"},
    {"twelve", "twelfth"},
    {"thirteen", "thirteenth"},
    {"fourteen", "fourteenth"},
    {"fifteen", "fifteenth"},
    {"sixteen", "sixteenth"},
    {"seventeen", "seventeenth"},
    {"eighteen", "eighteenth"},
    {"nineteen", "nineteenth"},
    {"twenty", "twentieth"},
    {"thirty", "thirtieth"},
    {"forty", "fortieth"},
    {"fifty", "fiftieth"},
    {"sixty", "sixtieth"},
    {"seventy", "seventieth"},
    {"eighty", "eightieth"},
    {"ninety", "ninetieth"},
    {"hundred", "hundredth"},
    {"thousand", "thousandth"},
    {"million", "millionth"},
    {"billion", "billionth"},
    {"trillion", "trillionth"},
}};

std::optional<std::string_view> ordinalOf(std::string_view word) {
    for (const auto& [cardinal, ordinal] : kOrdinalWords) {
        if (cardinal == word) return ordinal;
    }
    return std::nullopt;
}

std::string_view expectedSuffix(std::int64_t value) {
    // The teens are tested before the last digit: 112 has lastTwo 12 and takes "th", while 122
    // falls through to its final 2 and takes "nd".
    const std::int64_t lastTwo = value % 100;
    if (lastTwo >= 11 && lastTwo <= 13) return "th";
    switch (value % 10) {
        case 1:
            return "st";
        case 2:
            return "nd";
        case 3:
            return "rd";
        default:
            return "th";
    }
}

}  // namespace

std::string cardinal_to_ordinal(std::string_view words) {
    const std::vector<std::string_view> list = vori::en::splitWhitespace(words);
    if (list.empty()) return std::string(words);
    const std::optional<std::string_view> replacement = ordinalOf(list.back());
    // The suffix goes onto the text as given, trailing blanks included: "zero " becomes "zero th".
    if (!replacement) return std::string(words) + "th";
    // Rebuilding from the split words collapses runs of whitespace, so "one  hundred" gives "one
    // hundredth".
    std::vector<std::string_view> out(list.begin(), list.end() - 1);
    out.push_back(*replacement);
    return vori::en::join(out, " ");
}

std::string number_to_ordinal_words(std::int64_t n) {
    return cardinal_to_ordinal(number_to_words(n));
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view text = vori::en::trim(span);
    // At least one character must precede the two suffix letters.
    if (text.size() <= 2) return std::nullopt;
    const std::string_view suffix = text.substr(text.size() - 2);
    if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
    // Commas are removed wherever they stand, without checking the grouping, so ",1st" reads as 1.
    const std::string body = vori::en::replaceAll(text.substr(0, text.size() - 2), ",", "");
    if (!vori::en::allDigits(body)) return std::nullopt;
    // Digits beyond the signed 64-bit range yield no value and the span is declined.
    const std::optional<std::int64_t> value = vori::en::parseI64(body);
    if (!value) return std::nullopt;
    // On a mismatch, values up to 99 are spelled as numbers and larger ones digit by digit: "11st"
    // gives "eleven st", "111st" gives "one one one st".
    if (suffix == expectedSuffix(*value)) return number_to_ordinal_words(*value);
    // A suffix that does not fit the number is read as written, after the number.
    const std::string number = *value <= 99
                                   ? number_to_words(*value)
                                   : spell_digits(vori::en::toDecimal(static_cast<vori::en::Int128>(*value)));
    return number + " " + std::string(suffix);
}

}  // namespace vori::tn::en::ordinal
