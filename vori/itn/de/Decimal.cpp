/*
 * Writes spoken decimals with digits and a comma, and large round amounts as a number followed by
 * their scale word. `parse` takes one of two paths: with "komma" in the span it builds the integer
 * and the fraction separately, otherwise it accepts only a number before a scale word from million
 * to billion. `counts_scale` guards the second path against counts as large as the scale itself.
 */
#include "vori/itn/de/Decimal.h"

#include <array>
#include <unordered_map>

#include "vori/itn/de/Cardinal.h"

namespace vori::itn::de::decimal {
namespace {

// Gives one digit per word, including zero, which `cardinal::words_to_number` would refuse.
std::optional<char> digit_of(std::string_view word) {
    static const std::unordered_map<std::string_view, char> table{
        {"null", '0'}, {"eins", '1'},  {"ein", '1'},    {"zwei", '2'}, {"drei", '3'}, {"vier", '4'},
        {"fünf", '5'}, {"sechs", '6'}, {"sieben", '7'}, {"acht", '8'}, {"neun", '9'},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

constexpr std::array<std::string_view, 11> kScalesAfterKomma{
    "tausend",   "million",   "millionen",  "milliarde", "milliarden", "billion",
    "billionen", "billiarde", "billiarden", "trillion",  "trillionen"};

// "tausend" and the scales above "billionen" are absent, so without a comma "zwei tausend" finds
// no match and `parse` declines.
constexpr std::array<std::string_view, 6> kScalesWithoutKomma{"millionen", "million",   "milliarden",
                                                              "milliarde", "billionen", "billion"};

}  // namespace

// The count must be smaller than the scale: 2 passes for "milliarden", but "eine million million"
// would count 1000000 millions and is refused. A word without a scale value sets no limit.
bool counts_scale(words::i128 number, std::string_view scale) {
    const std::optional<words::i128> value = cardinal::scale_value(scale);
    return !value || number < *value;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    std::string_view text = lowered;
    if (words::contains(text, "komma")) {
        bool negative = false;
        if (text.size() > 5 && text.starts_with("minus ")) {
            negative = true;
            text.remove_prefix(6);
        }
        const std::size_t at = text.find("komma");
        const std::string_view left = words::trim(text.substr(0, at));
        std::string_view right = words::trim(text.substr(at + 5));
        std::string integer;
        // Zero needs its own case because the cardinal reading never returns it; "null komma fünf"
        // and "komma fünf" both give "0,5".
        if (left.empty() || left == "null") {
            integer = "0";
        } else {
            auto value = cardinal::words_to_number(left);
            if (!value) return std::nullopt;
            integer = words::to_decimal(*value);
        }
        // The scale has to come off before the digits are read, since it is no digit itself: "eins
        // komma fünf millionen" leaves "fünf" and becomes "1,5 millionen".
        std::string_view scale;
        for (std::string_view ending : kScalesAfterKomma) {
            if (right.ends_with(ending)) {
                scale = ending;
                right = words::trim(right.substr(0, right.size() - ending.size()));
                break;
            }
        }
        std::string fraction;
        for (std::string_view word : words::split_ws(right)) {
            // Decimals are read digit by digit: "drei komma eins vier" is "3,14", while "drei
            // komma vierzehn" gives nothing. Collecting characters instead of a value keeps
            // leading zeros, as in "3,05".
            auto digit = digit_of(word);
            if (!digit) return std::nullopt;
            fraction.push_back(*digit);
        }
        // A comma with no digits after it, as in "zwei komma millionen", is no decimal.
        if (fraction.empty()) return std::nullopt;
        std::string out = (negative ? "-" : "") + integer + "," + fraction;
        if (!scale.empty()) {
            out += ' ';
            out += scale;
        }
        return out;
    }
    for (std::string_view ending : kScalesWithoutKomma) {
        if (!text.ends_with(ending)) continue;
        const std::string_view before = words::trim(text.substr(0, text.size() - ending.size()));
        // A scale word alone has no count and ends up without an answer.
        if (before.empty()) continue;
        auto value = cardinal::words_to_number(before);
        if (!value || !counts_scale(*value, ending)) return std::nullopt;
        return words::to_decimal(*value) + " " + std::string(ending);
    }
    return std::nullopt;
}

}  // namespace vori::itn::de::decimal
